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

DESCRIPTION_MAX = 25
IMS_NAME_MAX = 8
ENTRY_MAX = 253
# ospick writes the ims name field only into a parm string this long.
IMS_FIELD_PARM_LENGTH = 50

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
    if len(ims) > IMS_NAME_MAX:
        return 'ims %s is %d bytes long; ospick takes at most %d' % (shown, len(ims), IMS_NAME_MAX)
    if b'.' in ims:
        return "ims %s holds '.', where ospick cuts the name off; give the name without it" % shown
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
)


def find_program(module, given, name):
    """The path of one of the two programs: the one given, else the first
    found on PATH, then in /usr/sbin and /usr/local/sbin."""
    if given:
        if not os.path.isabs(given):
            module.fail_json(msg='%s_path must be an absolute path, not %r' % (name.replace('-', '_'), given))
        if not (os.path.isfile(given) and os.access(given, os.X_OK)):
            module.fail_json(msg='%s_path %s is not an executable file' % (name.replace('-', '_'), given))
        return given
    directories = [d for d in os.environ.get('PATH', '').split(os.pathsep) if os.path.isabs(d)]
    for directory in directories + list(PROGRAM_DIRECTORIES):
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    module.fail_json(msg='%s is not on PATH, nor in %s; give %s_path'
                     % (name, ' or '.join(PROGRAM_DIRECTORIES), name.replace('-', '_')))
    return None


def check_directory(module, chdir):
    # ospick reads drvmap.inf from its working directory, so a missing one
    # must never fall back to another.
    if not os.path.isdir(chdir):
        module.fail_json(msg='chdir %s is not a directory' % chdir)


def run_program(module, command, chdir):
    return module.run_command([to_disk_bytes(part) for part in command], cwd=chdir,
                              expand_user_and_vars=False, ignore_invalid_cwd=False, encoding=None)


def _json_report(module, rc, out, err):
    try:
        report = json.loads(out.decode('ascii'))
        if not isinstance(report, dict):
            raise ValueError('not an object')
    except ValueError as error:
        module.fail_json(msg='ospick-inspect gave no JSON report (%s)' % error, rc=rc,
                         stderr=err.decode('utf-8', 'replace'))
    return report


def inspect(module, inspector, chdir, arguments=None):
    """ospick-inspect's JSON report for the disk that drvmap.inf in chdir
    names, with a dry run of the arguments when given."""
    command = [inspector, b'--json']
    if arguments is not None:
        command += [b'--'] + list(arguments)
    rc, out, err = run_program(module, command, chdir)
    report = _json_report(module, rc, out, err)
    if arguments is None:
        expected_rc = report.get('exit_status') or 0
    else:
        expected_rc = (report.get('dry_run') or {}).get('exit_status') or 0
    if rc != expected_rc:
        module.fail_json(msg='ospick-inspect exited with status %d, its report says %d' % (rc, expected_rc),
                         rc=rc, stderr=err.decode('utf-8', 'replace'), report=report)
    return report


def scan(module, inspector, chdir):
    """ospick-inspect's scan of every disk of the host, run in chdir so that
    it says which disk drvmap.inf there maps. No disk holding the data
    (status 4) is a finding, not a failure."""
    rc, out, err = run_program(module, [inspector, b'--scan', b'--json'], chdir)
    report = _json_report(module, rc, out, err)
    if rc != report.get('exit_status'):
        module.fail_json(msg='ospick-inspect --scan exited with status %d, its report says %r'
                         % (rc, report.get('exit_status')), rc=rc, stderr=err.decode('utf-8', 'replace'),
                         scan=report)
    return report
