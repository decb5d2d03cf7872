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
    selection = without_way_back(report['selection'])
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


def way_back_options(way_back):
    """The options of next_boot that store the request of the inspector's
    way_back object again, or None where there is none or they cannot carry
    it exactly (a description that is not UTF-8, or one the module refuses)."""
    if not way_back or way_back.get('result') not in ('restores', 'differs'):
        return None
    request = way_back.get('request') or {}
    kind = request.get('kind')
    options = {}
    try:
        if kind == 'entry_number':
            options['entry'] = request.get('entry_number')
        elif kind == 'next_entry':
            options['next'] = True
        else:
            options['description'] = from_report(request.get('description') or '').decode('utf-8')
        ims = from_report(request.get('ims_name') or '')
        if ims:
            options['ims'] = ims.decode('utf-8')
        build_request(entry=options.get('entry'), next_entry=options.get('next'),
                      description=options.get('description'), ims=options.get('ims'))
    except (UnicodeDecodeError, RequestRefused):
        return None
    return options


def way_back_result(way_back):
    """The way_back return value: the inspector's object, and the options
    that give it to next_boot again."""
    if not way_back:
        return None
    result = dict(way_back)
    result['options'] = way_back_options(way_back)
    return result


def without_way_back(selection):
    """The inspector's selection object without its way_back key."""
    if not selection:
        return selection
    return {key: value for key, value in selection.items() if key != 'way_back'}


def warnings_text(warnings):
    """The dry run's warnings as lines of text, for a diff."""
    return ''.join('warning [%s]: %s\n' % (w.get('code'), w.get('text')) for w in warnings or [])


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


# Why ospick fails, and what to do: the inspector's report names both (its
# "problem" objects), and a module adds only what a fleet does otherwise.
# Each text follows ospick's own message after ": ".
FLEET_HINTS = {
    'no_drive_map': 'the role ospick.boot.setup writes it',
    'drive_map_maps_no_drive': 'the role ospick.boot.setup writes it',
    'map_path_short': 'the role ospick.boot.setup makes the link and writes the line',
    'drive_map_unreadable': 'become: true',
    'no_read_permission': 'become: true',
    'no_write_permission': 'become: true',
}


def problem_text(found):
    """The reason and the remedy of a "problem" object of the inspector's
    report, as one text, with the fleet's own hint; or None."""
    if not found:
        return None
    text = found.get('reason') or found.get('code')
    if found.get('remedy'):
        text += ': ' + found['remedy']
    hint = FLEET_HINTS.get(found.get('code'))
    return '%s (%s)' % (text, hint) if hint else text


def with_problem(message, part):
    """ospick's message, followed by the reason and the fix that PART (the
    report, or its dry run) names, when it names them."""
    reason = problem_text((part or {}).get('problem'))
    return '%s: %s' % (message, reason) if reason else message


# The request that writes the fewest bytes: the selector byte, and an empty
# ims name where the parm string holds the field. What refuses it refuses
# every request.
LEAST_REQUEST = [NO_RESTART, b'/Next']


def disk_problem(report):
    """What keeps ospick from storing any selection on the disk of REPORT,
    a report with the dry run of LEAST_REQUEST: ospick's message with the
    reason and the fix; or None."""
    dry_run = report.get('dry_run') or {}
    outcome = dry_run.get('outcome')
    if outcome == 'stored':
        return None
    return with_problem(dry_run.get('message') or outcome, dry_run)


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
