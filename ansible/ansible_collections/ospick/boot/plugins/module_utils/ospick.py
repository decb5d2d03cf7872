# -*- coding: utf-8 -*-
# Copyright (c) 2026 The ospick developers
# SPDX-License-Identifier: MIT
# Shared code of the ospick.boot modules: the request as ospick's command
# line carries it, the search for the two programs, and the reading of
# ospick-inspect's JSON report.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import signal
import stat
import subprocess

DESCRIPTION_MAX = 25
IMS_NAME_MAX = 8
ENTRY_MAX = 253
# ospick writes the ims name field only into a parm string this long, and
# stores no selection in a shorter one than the second.
IMS_FIELD_PARM_LENGTH = 50
SELECTION_PARM_LENGTH = 41

NO_RESTART = b'--no-restart'
STORED_MESSAGE = 'Selection stored; it takes effect at the next boot.'
PROGRAM_DIRECTORIES = ('/usr/sbin', '/usr/local/sbin')

SELECTOR_NEXT_ENTRY = 0xFE
SELECTOR_BY_DESCRIPTION = 0xFF

# ospick reads its first argument as strtoul does in base 10, after this
# white space.
_STRTOUL_BLANKS = b' \t\n\v\f\r'
_ASCII_LETTERS = b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'


class RequestRefused(ValueError):
    """A request that ospick's command line cannot carry exactly."""


class Request:
    """What is to be stored, and the one argument that carries it."""

    def __init__(self, kind, entry_number, description, ims_name, argument):
        self.kind = kind
        self.entry_number = entry_number
        self.description = description
        self.ims_name = ims_name
        self.argument = argument

    def ospick_arguments(self):
        return [NO_RESTART, self.argument]


def to_disk_bytes(text):
    """Bytes of a module option as they go on the command line and the disk."""
    if isinstance(text, bytes):
        return text
    return text.encode('utf-8', 'surrogateescape')


def from_report(text):
    """Bytes of a string in the inspector's JSON: one code point per byte."""
    return text.encode('latin-1')


def strtoul_low_byte(argument):
    """The entry number ospick takes from its first argument: strtoul in base
    10 with a 32-bit unsigned long, then the low 8 bits."""
    text = argument.lstrip(_STRTOUL_BLANKS)
    negative = text[:1] == b'-'
    if text[:1] in (b'-', b'+'):
        text = text[1:]
    digits = 0
    while digits < len(text) and text[digits:digits + 1].isdigit():
        digits += 1
    value = int(text[:digits]) if digits else 0
    if value > 0xFFFFFFFF:
        value = 0xFFFFFFFF
    elif negative:
        value = -value & 0xFFFFFFFF
    return value & 0xFF


def _shown(data):
    return repr(data.decode('utf-8', 'backslashreplace'))


def _description_refusal(description):
    """Why ospick would read this description as something else, or None."""
    shown = _shown(description)
    if len(description) > DESCRIPTION_MAX:
        return ('description %s is %d bytes long; the description field holds at most %d'
                % (shown, len(description), DESCRIPTION_MAX))
    if b'\0' in description:
        return 'description %s holds a zero byte, which no command-line argument can carry' % shown
    if description == b'/?':
        return 'description %s would be read by ospick as an option: its help request' % shown
    if description[:2] == b'--' or (description[:1] == b'-' and description[1:2] != b''
                                    and description[1:2] in _ASCII_LETTERS):
        return ('description %s would be read by ospick as an option (it begins with "--", '
                'or with "-" and a letter)' % shown)
    number = strtoul_low_byte(description)
    if number != 0:
        return ('description %s would be read by ospick as a number: entry number %d '
                '(it begins with a number whose low 8 bits are not zero)' % (shown, number))
    if description[:5].upper() == b'/NEXT':
        return ('description %s would be read by ospick as "/Next", the next entry '
                '(its first five characters are "/NEXT" in any case)' % shown)
    for switch in (b'/ims=', b'/IMS='):
        if switch in description:
            return ('description %s holds "%s", which ospick reads as the ims switch; '
                    'give the name in ims instead' % (shown, switch.decode('ascii')))
    return None


def _ims_refusal(ims):
    shown = _shown(ims)
    if b'.' in ims:
        # The README's command line stores "rescue.img" as "rescue": ospick
        # cuts the name off at its first '.'. The module takes the name as
        # it is stored.
        stem = ims.split(b'.', 1)[0]
        stored = ims[:IMS_NAME_MAX].split(b'.', 1)[0]
        cut = ("ospick cuts the name off at its first '.': its command line's /ims=%s stores %s"
               % (ims.decode('utf-8', 'backslashreplace'), _shown(stored)))
        if stem and len(stem) <= IMS_NAME_MAX and b'\0' not in stem:
            return "ims %s holds '.': give the name without its extension, ims: %s (%s)" % (
                shown, stem.decode('utf-8', 'backslashreplace'), cut)
        return "ims %s holds '.': give the name without its extension, 1 to %d bytes (%s)" % (
            shown, IMS_NAME_MAX, cut)
    if len(ims) > IMS_NAME_MAX:
        return 'ims %s is %d bytes long; ospick takes at most %d' % (shown, len(ims), IMS_NAME_MAX)
    if b'\0' in ims:
        return 'ims %s holds a zero byte, which no command-line argument can carry' % shown
    return None


def build_request(entry=None, next_entry=None, description=None, ims=None):
    """The request for exactly one of entry, next_entry (True) or description,
    with the argument that carries it; raises RequestRefused otherwise."""
    given = [name for name, value in (('entry', entry), ('next', next_entry), ('description', description))
             if value is not None]
    if len(given) != 1:
        raise RequestRefused('give exactly one of entry, next and description (given: %s)'
                             % (', '.join(given) or 'none'))
    ims_name = to_disk_bytes(ims) if ims is not None else b''
    refusal = _ims_refusal(ims_name)
    if refusal:
        raise RequestRefused(refusal)
    switch = b'/ims=' + ims_name if ims_name else b''

    if entry is not None:
        if isinstance(entry, bool) or not isinstance(entry, int):
            raise RequestRefused('entry must be a whole number from 1 to %d' % ENTRY_MAX)
        if entry == SELECTOR_NEXT_ENTRY:
            raise RequestRefused('entry 254 would be stored as 0xFE, the selector byte of "next" '
                                 '(the next entry); give next: true for that')
        if entry == SELECTOR_BY_DESCRIPTION:
            raise RequestRefused('entry 255 would be stored as 0xFF, the selector byte of '
                                 '"by description"; give the entry\'s description for that')
        if not 1 <= entry <= ENTRY_MAX:
            raise RequestRefused('entry must be from 1 to %d, not %d' % (ENTRY_MAX, entry))
        return Request('entry_number', entry, None, ims_name, str(entry).encode('ascii') + switch)

    if next_entry is not None:
        if next_entry is not True:
            raise RequestRefused('next must be true when given: next: false selects nothing')
        return Request('next_entry', None, None, ims_name, b'/Next' + switch)

    text = to_disk_bytes(description)
    refusal = _description_refusal(text)
    if refusal:
        raise RequestRefused(refusal)
    return Request('by_description', None, text, ims_name, text + switch)


def parsed_as_asked(parsed, request):
    """Whether the inspector's reading of the arguments is the request."""
    if not isinstance(parsed, dict) or parsed.get('kind') != request.kind:
        return False
    if parsed.get('entry_number') != request.entry_number:
        return False
    if request.kind == 'by_description' and from_report(parsed.get('description') or '') != request.description:
        return False
    return from_report(parsed.get('ims_name') or '') == request.ims_name


def ims_field_written(report):
    return (report.get('entry') or {}).get('parm_length', 0) >= IMS_FIELD_PARM_LENGTH


def selection_holds(report, request):
    """Whether the selection stored on the disk is the request."""
    selection = report.get('selection')
    if report.get('outcome') != 'found' or not selection or selection.get('kind') != request.kind:
        return False
    if request.kind == 'entry_number' and selection.get('entry_number') != request.entry_number:
        return False
    if request.kind == 'by_description':
        stored = selection.get('description')
        if stored is None or from_report(stored) != request.description:
            return False
    if ims_field_written(report):
        stored = selection.get('ims_name')
        if stored is None or from_report(stored) != request.ims_name:
            return False
    return True


def selection_after(report, request):
    """The selection as the inspector would report it once the request is
    stored (for check mode)."""
    selection = dict(report['selection'])
    if request.kind == 'entry_number':
        selection.update(selector=request.entry_number, entry_number=request.entry_number)
    elif request.kind == 'next_entry':
        selection.update(selector=SELECTOR_NEXT_ENTRY, entry_number=None)
    else:
        selection.update(selector=SELECTOR_BY_DESCRIPTION, entry_number=None,
                         description=request.description.decode('latin-1'))
    selection['kind'] = request.kind
    if ims_field_written(report):
        selection['ims_name'] = request.ims_name.decode('latin-1')
    return selection


def _shown_field(text):
    if text is None:
        return '(outside the parm string)'
    out = []
    for byte in bytearray(from_report(text)):
        if byte == 0x5C:
            out.append('\\\\')
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append('\\x%02X' % byte)
    return ''.join(out)


_KIND_TEXT = {
    'next_entry': 'the next entry',
    'by_description': 'by description',
    'none': 'none',
}


def selection_text(selection):
    """The stored selection as lines of text, for a diff."""
    if not selection:
        return 'selection: (outside the parm string)\n'
    if selection.get('kind') == 'entry_number':
        kind = 'entry number %d' % selection.get('entry_number')
    else:
        kind = _KIND_TEXT.get(selection.get('kind'), selection.get('kind'))
    return ('selection: %s (selector byte 0x%02X)\ndescription: %s\nims name: %s\n'
            % (kind, selection.get('selector'), _shown_field(selection.get('description')),
               _shown_field(selection.get('ims_name'))))


# The options of every module, documented once in the doc fragment
# ospick.boot.common.
COMMON_ARGUMENT_SPEC = dict(
    chdir=dict(type='path', required=True),
    ospick_inspect_path=dict(type='path'),
    timeout=dict(type='int', default=60),
)

SETUP_ROLE_HINT = 'the role ospick.boot.setup writes it'


class Failure(Exception):
    """The host fails: the message, and further return values."""

    def __init__(self, msg, **values):
        Exception.__init__(self, msg)
        self.msg = msg
        self.values = values


def find_program(given, name):
    """The path of one of the two programs: the one given, else the first
    found on PATH, then in /usr/sbin and /usr/local/sbin."""
    option = name.replace('-', '_') + '_path'
    if given:
        if not os.path.isabs(given):
            raise Failure('%s must be an absolute path, not %r' % (option, given))
        if not (os.path.isfile(given) and os.access(given, os.X_OK)):
            raise Failure('%s %s is not an executable file' % (option, given))
        return given
    directories = [d for d in os.environ.get('PATH', '').split(os.pathsep) if os.path.isabs(d)]
    for directory in directories + list(PROGRAM_DIRECTORIES):
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise Failure('%s is not on PATH, nor in %s; give %s' % (name, ' or '.join(PROGRAM_DIRECTORIES), option))


def check_common_options(params):
    """chdir names a directory by its absolute path, and timeout is at least
    a second. ospick reads drvmap.inf from its working directory, so a
    missing or relative one must never fall back to another."""
    chdir = params['chdir']
    if not os.path.isabs(chdir):
        raise Failure('chdir must be an absolute path, not %r' % chdir)
    if not os.path.isdir(chdir):
        raise Failure('chdir %s is not a directory: it is where drvmap.inf must be (%s, with the directory)'
                      % (chdir, SETUP_ROLE_HINT))
    if params['timeout'] < 1:
        raise Failure('timeout must be at least 1 second, not %d' % params['timeout'])


class ProgramTimedOut(Exception):
    """A program still running when its time was up; it has been killed."""


def run_with_timeout(command, chdir, timeout):
    """(status, output, error output) of COMMAND run in CHDIR; raises
    ProgramTimedOut once it has run for TIMEOUT seconds. The program gets a
    session of its own, so that it is killed with every process it started:
    a child left behind would hold the pipes open."""
    process = subprocess.Popen([to_disk_bytes(part) for part in command], cwd=chdir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, close_fds=True,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        try:
            process.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            # Held in the kernel (an uninterruptible read); it goes when
            # the kernel lets it.
            pass
        raise ProgramTimedOut()
    return process.returncode, out, err


def run_program(name, command, chdir, timeout, after_timeout=''):
    """run_with_timeout, failing the host when the program NAME cannot start
    or runs out of time; AFTER_TIMEOUT is added to the message then."""
    program = to_disk_bytes(command[0]).decode('utf-8', 'replace')
    try:
        return run_with_timeout(command, chdir, timeout)
    except ProgramTimedOut:
        raise Failure('%s (%s) did not finish within the timeout of %d seconds and was killed%s'
                      % (name, program, timeout, after_timeout), timed_out=True)
    except OSError as error:
        raise Failure('%s (%s) could not be started: %s' % (name, program, error))


def _json_report(rc, out, err):
    try:
        report = json.loads(out.decode('ascii'))
        if not isinstance(report, dict):
            raise ValueError('not an object')
    except ValueError as error:
        raise Failure('ospick-inspect gave no JSON report (%s)' % error, rc=rc, stderr=err.decode('utf-8', 'replace'))
    return report


def inspect(inspector, chdir, timeout, arguments=None):
    """ospick-inspect's JSON report for the disk that drvmap.inf in chdir
    names, with a dry run of the arguments when given."""
    command = [inspector, b'--json']
    if arguments is not None:
        command += [b'--'] + list(arguments)
    rc, out, err = run_program('ospick-inspect', command, chdir, timeout)
    report = _json_report(rc, out, err)
    if arguments is None:
        expected_rc = report.get('exit_status') or 0
    else:
        expected_rc = (report.get('dry_run') or {}).get('exit_status') or 0
    if rc != expected_rc:
        raise Failure('ospick-inspect exited with status %d, its report says %d' % (rc, expected_rc),
                      rc=rc, stderr=err.decode('utf-8', 'replace'), report=report, device=report.get('device'))
    return report


# Why ospick fails, and what to do, from what the inspector found out. Each
# text follows ospick's own message after ": ".
DATA_AREA_BYTES = 32256
MAP_PATH_BYTES = 8
LINK_ADVICE = ('make a symbolic link of exactly 8 characters beside drvmap.inf to the disk\'s stable name '
               '(ln -s /dev/disk/by-id/NAME bootdisk) and write 80=bootdisk; %s' % SETUP_ROLE_HINT)
_TABLE_OF = {
    'not_found_mpt': 'the MPT table does not follow the EMBR header',
    'not_found_mbft': 'the MBFT table does not follow the MPT records',
    'not_found_mdt': 'the MDT table does not follow the MBFT records',
    'not_found_embrl': 'no MDT record carries the EMBRL flag',
}


def _as_shown(text):
    """A string of the report (one code point per byte), printable."""
    return _shown_field(text) if text is not None else ''


def _map_path_fault(device):
    """Why the 8 bytes after 80= cannot be the path meant, or None."""
    raw = from_report(device)
    ends = [at for at in (raw.find(b'\n'), raw.find(b'\r')) if at >= 0]
    if ends:
        return ("the map names '%s' + line end: the path after 80= must be exactly %d bytes; %s"
                % (_as_shown(raw[:min(ends)].decode('latin-1')), MAP_PATH_BYTES, LINK_ADVICE))
    if len(raw) < MAP_PATH_BYTES:
        return ("the map names '%s' and ends there: the path after 80= must be exactly %d bytes; %s"
                % (_as_shown(device), MAP_PATH_BYTES, LINK_ADVICE))
    return None


def _open_fault(error, device, for_writing):
    shown = _as_shown(device)
    name = error.get('errno')
    text = error.get('text') or name
    if for_writing:
        if name == 'EACCES':
            return '%s: %s (ospick opens it for writing too): run the task with become' % (shown, text)
        if name == 'EPERM':
            return ('%s: %s for writing: the file is immutable or append-only (lsattr shows i or a; '
                    'chattr -i -a takes that off)' % (shown, text))
        if name == 'EROFS':
            return '%s: %s: remount its file system read-write' % (shown, text)
        return '%s: %s, for writing' % (shown, text)
    if name == 'EACCES':
        return '%s: %s: run the task with become' % (shown, text)
    if name == 'ENOENT':
        return ('%s: %s: drvmap.inf names no existing device or file (a path of exactly %d bytes, absolute '
                'or relative to the directory of drvmap.inf)' % (shown, text, MAP_PATH_BYTES))
    return '%s: %s' % (shown, text)


def _read_fault(report, chdir):
    device = report.get('device')
    shown = _as_shown(device)
    try:
        status = os.stat(os.path.join(chdir, from_report(device).decode('latin-1')))
    except (OSError, TypeError):
        status = None
    if status is not None and stat.S_ISREG(status.st_mode) and status.st_size < DATA_AREA_BYTES:
        return ('%s holds %d bytes, fewer than the 32,256 bytes of sectors 0 to 62: drvmap.inf must name '
                'the whole disk' % (shown, status.st_size))
    if status is not None and not (stat.S_ISREG(status.st_mode) or stat.S_ISBLK(status.st_mode)):
        return '%s is not a disk or an image file: drvmap.inf must name the whole disk' % shown
    return ('%s: sectors 0 to 62 (32,256 bytes) could not be read: the kernel log (dmesg) may say why'
            % shown)


def problem(report, chdir, outcome, request=None):
    """The reason for OUTCOME and its fix, as one text, or None."""
    device = report.get('device')
    drive_map = report.get('drive_map') or {}
    if outcome == 'open_failed':
        if device is None:
            if report.get('drive_map') is None:
                return None
            if not drive_map.get('found'):
                error = drive_map.get('error') or {}
                if error.get('errno') == 'ENOENT':
                    return ('no drvmap.inf in %s: write one there with the line 80= and the disk\'s path in '
                            'exactly %d bytes (%s)' % (chdir, MAP_PATH_BYTES, SETUP_ROLE_HINT))
                reason = 'drvmap.inf in %s cannot be read: %s' % (chdir, error.get('text') or error.get('errno'))
                if error.get('errno') == 'EACCES':
                    reason += ': run the task with become'
                return reason
            if not drive_map.get('maps_drive_0x80'):
                return ('drvmap.inf in %s maps no drive 0x80 (its first 119 bytes hold no "80="): add the line '
                        '80= and the disk\'s path in exactly %d bytes' % (chdir, MAP_PATH_BYTES))
            return None
        error = report.get('open_error') or {}
        fault = _map_path_fault(device) if report.get('device_from_drive_map') else None
        if fault and error.get('for') != 'reading and writing':
            return fault
        if error:
            return _open_fault(error, device, error.get('for') == 'reading and writing')
        return None
    if outcome == 'read_failed':
        return _read_fault(report, chdir)
    if outcome == 'write_failed':
        if report.get('read_only_device'):
            shown = _as_shown(device)
            return ('%s is a block device that the kernel holds read-only: make it writable (blockdev --setrw; '
                    'a loop device attached without --read-only)' % shown)
        if report.get('immutable_backing_file'):
            loop = (report.get('read_back') or {}).get('loop') or {}
            backing = loop.get('backing_file')
            return ('%s is a loop device whose backing file%s is immutable, so its writes fail: take the flag off '
                    'that file (lsattr shows i; chattr -i takes it off)'
                    % (_as_shown(device), '' if backing is None else ' ' + _as_shown(backing)))
        return None
    if outcome == 'not_found_embr':
        return ('%s holds no boot manager data (neither sector 1 nor sector 2 begins with EMBR): drvmap.inf must '
                'name the disk that the boot manager is installed on' % _as_shown(device))
    if outcome in _TABLE_OF:
        return ('the boot manager\'s data on %s is damaged: %s: check that drvmap.inf names the disk the boot '
                'manager is installed on, or install the boot manager again' % (_as_shown(device), _TABLE_OF[outcome]))
    if outcome == 'parm_too_small':
        length = (report.get('entry') or {}).get('parm_length')
        if request is not None and request.ims_name and length is not None and length >= SELECTION_PARM_LENGTH:
            return ('the entry\'s parm string is %d bytes; an ims name needs %d or more: leave ims out'
                    % (length, IMS_FIELD_PARM_LENGTH))
        return ('the entry\'s parm string is %s bytes; a selection needs %d or more: the boot manager\'s entry '
                'has no room for one' % (length, SELECTION_PARM_LENGTH))
    if outcome == 'entry_outside_data_area':
        header = report.get('header') or {}
        count = header.get('write_back_sectors')
        return ('the entry lies past the %s %s that the boot manager\'s header (at offset %s) lets ospick write '
                'back: the header names too few sectors; install the boot manager again, or check that drvmap.inf '
                'names the right disk' % (count, 'sector' if count == 1 else 'sectors', header.get('offset')))
    return None


def with_problem(message, report, chdir, outcome, request=None):
    """ospick's message, followed by the reason and the fix when known."""
    reason = problem(report, chdir, outcome, request)
    return '%s: %s' % (message, reason) if reason else message


# The request that writes the fewest bytes: the selector byte, and an empty
# ims name where the parm string holds the field. What refuses it refuses
# every request.
LEAST_REQUEST = [NO_RESTART, b'/Next']


def disk_problem(report, chdir):
    """What keeps ospick from storing any selection on the disk of REPORT,
    a report with the dry run of LEAST_REQUEST: ospick's message with the
    reason and the fix; or None."""
    dry_run = report.get('dry_run') or {}
    outcome = dry_run.get('outcome')
    if outcome == 'stored':
        return None
    return with_problem(dry_run.get('message') or outcome, report, chdir, outcome)


def scan(inspector, chdir, timeout):
    """ospick-inspect's scan of every disk of the host, run in chdir so that
    it says which disk drvmap.inf there maps. No disk holding the data
    (status 4), or none of those it could read (status 2), is a finding, not
    a failure."""
    rc, out, err = run_program('ospick-inspect', [inspector, b'--scan', b'--json'], chdir, timeout)
    report = _json_report(rc, out, err)
    if rc != report.get('exit_status'):
        raise Failure('ospick-inspect --scan exited with status %d, its report says %r' % (rc, report.get('exit_status')),
                      rc=rc, stderr=err.decode('utf-8', 'replace'), scan=report)
    return report
