# -*- coding: utf-8 -*-
# The request table of the next_boot module (what is carried, as which
# argument, and what is refused before anything runs) and the search for the
# two programs. Expected arguments and readings follow ospick's command line
# as its manual page states it (strtoul in base 10, the "/Next" word, the
# options, the ims switch), written out by hand.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import tempfile
import time
import unittest

from ansible_collections.ospick.boot.plugins.module_utils import ospick
from ansible_collections.ospick.boot.plugins.module_utils.ospick import (
    Failure, ProgramTimedOut, RequestRefused, build_request, check_common_options, disk_problem, parsed_as_asked,
    problem, run_program, run_with_timeout, selection_after, selection_holds, selection_text, strtoul_low_byte)


class StrtoulLowByte(unittest.TestCase):
    CASES = [
        (b'3', 3), (b'300', 44), (b'0', 0), (b'256', 0), (b'-1', 255), (b'-2', 254), (b'+7', 7),
        (b' \t\n\v\f\r9x', 9), (b'2nd', 2), (b'- 5', 0), (b'+-5', 0), (b'x5', 0), (b'', 0),
        (b'4294967296', 255), (b'-4294967296', 255), (b'4294967295', 255), (b'4294967041', 1),
        (b'-256', 0), (b'\xa05', 0), (b'\xd9\xa3', 0),
    ]

    def test_reads_as_strtoul_then_low_byte(self):
        for text, expected in self.CASES:
            with self.subTest(text=text):
                self.assertEqual(strtoul_low_byte(text), expected)


class AcceptedRequests(unittest.TestCase):
    # (options, argument after --no-restart, kind, entry number, description, ims name)
    CASES = [
        (dict(entry=1), b'1', 'entry_number', 1, None, b''),
        (dict(entry=3), b'3', 'entry_number', 3, None, b''),
        (dict(entry=253), b'253', 'entry_number', 253, None, b''),
        (dict(entry=7, ims='rescue'), b'7/ims=rescue', 'entry_number', 7, None, b'rescue'),
        (dict(entry=7, ims=''), b'7', 'entry_number', 7, None, b''),
        (dict(next_entry=True), b'/Next', 'next_entry', None, None, b''),
        (dict(next_entry=True, ims='x'), b'/Next/ims=x', 'next_entry', None, None, b'x'),
        (dict(description='Windows'), b'Windows', 'by_description', None, b'Windows', b''),
        (dict(description='My Linux Box', ims='linux'), b'My Linux Box/ims=linux', 'by_description', None,
         b'My Linux Box', b'linux'),
        (dict(description=' lead and trail '), b' lead and trail ', 'by_description', None, b' lead and trail ', b''),
        (dict(description=''), b'', 'by_description', None, b'', b''),
        (dict(description='', ims='abc'), b'/ims=abc', 'by_description', None, b'', b'abc'),
        (dict(description='0'), b'0', 'by_description', None, b'0', b''),
        (dict(description='256'), b'256', 'by_description', None, b'256', b''),
        (dict(description='-256 GB'), b'-256 GB', 'by_description', None, b'-256 GB', b''),
        (dict(description='- x'), b'- x', 'by_description', None, b'- x', b''),
        (dict(description='-'), b'-', 'by_description', None, b'-', b''),
        (dict(description='/Nex'), b'/Nex', 'by_description', None, b'/Nex', b''),
        (dict(description='x/Next'), b'x/Next', 'by_description', None, b'x/Next', b''),
        (dict(description='Linux/Ims=abc'), b'Linux/Ims=abc', 'by_description', None, b'Linux/Ims=abc', b''),
        (dict(description='/?x'), b'/?x', 'by_description', None, b'/?x', b''),
        (dict(description='$HOME ~ *'), b'$HOME ~ *', 'by_description', None, b'$HOME ~ *', b''),
        (dict(description='exactly twenty-five bytes'), b'exactly twenty-five bytes', 'by_description', None,
         b'exactly twenty-five bytes', b''),
        (dict(description=u'Caf\u00e9 \u2713'), b'Caf\xc3\xa9 \xe2\x9c\x93', 'by_description', None,
         b'Caf\xc3\xa9 \xe2\x9c\x93', b''),
        (dict(description='A', ims='abcdefgh'), b'A/ims=abcdefgh', 'by_description', None, b'A', b'abcdefgh'),
        (dict(description='A', ims='a/ims=b'), b'A/ims=a/ims=b', 'by_description', None, b'A', b'a/ims=b'),
    ]

    def test_carried_as_one_argument(self):
        for options, argument, kind, entry_number, description, ims_name in self.CASES:
            with self.subTest(options=options):
                request = build_request(**options)
                self.assertEqual(request.ospick_arguments(), [b'--no-restart', argument])
                self.assertEqual((request.kind, request.entry_number, request.description, request.ims_name),
                                 (kind, entry_number, description, ims_name))


class RefusedRequests(unittest.TestCase):
    # (options, a part of the message that says why)
    CASES = [
        (dict(), 'give exactly one of entry, next and description (given: none)'),
        (dict(entry=3, next_entry=True), '(given: entry, next)'),
        (dict(entry=3, description='x'), '(given: entry, description)'),
        (dict(entry=254), 'entry 254 would be stored as 0xFE, the selector byte of "next"'),
        (dict(entry=255), 'entry 255 would be stored as 0xFF, the selector byte of "by description"'),
        (dict(entry=0), 'entry must be from 1 to 253, not 0'),
        (dict(entry=256), 'entry must be from 1 to 253, not 256'),
        (dict(entry=-1), 'entry must be from 1 to 253, not -1'),
        (dict(entry=True), 'entry must be a whole number'),
        (dict(entry='3'), 'entry must be a whole number'),
        (dict(next_entry=False), 'next must be true'),
        (dict(description='7 Days'), "'7 Days' would be read by ospick as a number: entry number 7"),
        (dict(description=' 12'), 'as a number: entry number 12'),
        (dict(description='\t+3x'), 'as a number: entry number 3'),
        (dict(description='-1'), 'as a number: entry number 255'),
        (dict(description='300 Spartans'), 'as a number: entry number 44'),
        (dict(description='99999999999'), 'as a number: entry number 255'),
        (dict(description='/Next'), 'would be read by ospick as "/Next"'),
        (dict(description='/nextboot'), 'would be read by ospick as "/Next"'),
        (dict(description='/NeXt'), 'would be read by ospick as "/Next"'),
        (dict(description='-x'), "'-x' would be read by ospick as an option"),
        (dict(description='--no-restart'), 'as an option'),
        (dict(description='--'), 'as an option'),
        (dict(description='-Z9'), 'as an option'),
        (dict(description='/?'), 'as an option: its help request'),
        (dict(description='a/ims=b'), 'holds "/ims=", which ospick reads as the ims switch'),
        (dict(description='a/IMS=b'), 'holds "/IMS=", which ospick reads as the ims switch'),
        (dict(description='exactly twenty-five bytes!'), 'is 26 bytes long; the description field holds at most 25'),
        (dict(description=u'\u00e9' * 13), 'is 26 bytes long'),
        (dict(description='a\0b'), 'holds a zero byte'),
        (dict(entry=2, ims='abcdefghi'), 'ims \'abcdefghi\' is 9 bytes long; ospick takes at most 8'),
        (dict(entry=2, ims='a.img'), "ims 'a.img' holds '.': give the name without its extension, ims: a "
                                     "(ospick cuts the name off at its first '.': its command line's /ims=a.img "
                                     "stores 'a')"),
        # The README's command line names rescue.img; the module takes the name as stored.
        (dict(entry=2, ims='rescue.img'), "give the name without its extension, ims: rescue"),
        # ospick takes 8 bytes, then cuts at the '.'.
        (dict(entry=2, ims='verylongname.img'), "without its extension, 1 to 8 bytes (ospick cuts the name off at "
                                                "its first '.': its command line's /ims=verylongname.img stores "
                                                "'verylong')"),
        (dict(next_entry=True, ims='a\0'), 'holds a zero byte'),
    ]

    def test_refused_with_the_reason(self):
        for options, reason in self.CASES:
            with self.subTest(options=options):
                with self.assertRaises(RequestRefused) as refused:
                    build_request(**options)
                self.assertIn(reason, str(refused.exception))


def report(kind, selector, entry_number=None, description='', ims_name='', parm_length=60):
    return dict(outcome='found', entry=dict(offset=806, parm_length=parm_length),
                selection=dict(selector=selector, offset=877, kind=kind, entry_number=entry_number,
                               description=description, ims_name=ims_name))


class StoredSelection(unittest.TestCase):
    def test_holds_compares_what_the_request_names(self):
        by_entry = build_request(entry=3)
        by_description = build_request(description=u'Caf\u00e9', ims='x')
        cases = [
            (by_entry, report('entry_number', 3, 3, 'anything'), True),
            (by_entry, report('entry_number', 4, 4), False),
            (by_entry, report('entry_number', 3, 3, ims_name='old'), False),
            # No ims name field that ospick writes: the name is not compared.
            (by_entry, report('entry_number', 3, 3, ims_name='old', parm_length=49), True),
            (by_entry, report('entry_number', 3, 3, ims_name=None, parm_length=41), True),
            (by_entry, report('next_entry', 254), False),
            # Strings of the report hold one code point per byte.
            (by_description, report('by_description', 255, description=u'Caf\u00c3\u00a9', ims_name='x'), True),
            (by_description, report('by_description', 255, description=u'Caf\u00e9', ims_name='x'), False),
            (by_description, report('by_description', 255, description=u'Caf\u00c3\u00a9', ims_name='y'), False),
            (by_description, dict(report('by_description', 255), outcome='not_found_mdt'), False),
            (build_request(next_entry=True), report('next_entry', 254, description='x'), True),
        ]
        for request, stored, holds in cases:
            with self.subTest(request=request.argument, stored=stored['selection']):
                self.assertEqual(selection_holds(stored, request), holds)

    def test_parsed_as_asked(self):
        request = build_request(description='Box', ims='a')
        self.assertTrue(parsed_as_asked(dict(kind='by_description', entry_number=None, description='Box',
                                             ims_name='a'), request))
        for wrong in (dict(kind='next_entry'), dict(description='Box '), dict(ims_name=''), dict(entry_number=0)):
            parsed = dict(kind='by_description', entry_number=None, description='Box', ims_name='a')
            parsed.update(wrong)
            with self.subTest(wrong=wrong):
                self.assertFalse(parsed_as_asked(parsed, request))
        self.assertFalse(parsed_as_asked(None, request))

    def test_after_is_what_the_inspector_would_read(self):
        before = report('entry_number', 241, 241, description='old', ims_name='junk')
        cases = [
            (build_request(entry=3), dict(selector=3, kind='entry_number', entry_number=3, description='old',
                                          ims_name='')),
            (build_request(next_entry=True, ims='n'), dict(selector=254, kind='next_entry', entry_number=None,
                                                           description='old', ims_name='n')),
            (build_request(description=u'\u00e9'), dict(selector=255, kind='by_description', entry_number=None,
                                                        description=u'\u00c3\u00a9', ims_name='')),
        ]
        for request, expected in cases:
            with self.subTest(request=request.argument):
                expected.update(offset=877)
                self.assertEqual(selection_after(before, request), expected)
        short = report('entry_number', 241, 241, ims_name='junk', parm_length=49)
        self.assertEqual(selection_after(short, build_request(entry=3))['ims_name'], 'junk')

    def test_text_of_a_selection(self):
        self.assertEqual(selection_text(dict(selector=3, kind='entry_number', entry_number=3,
                                             description=u'a\\b\u00ff\n', ims_name=None)),
                         'selection: entry number 3 (selector byte 0x03)\n'
                         'description: a\\\\b\\xFF\\x0A\n'
                         'ims name: (outside the parm string)\n')
        self.assertEqual(selection_text(dict(selector=255, kind='by_description', entry_number=None,
                                             description='Box', ims_name='')),
                         'selection: by description (selector byte 0xFF)\ndescription: Box\nims name: \n')


class ProgramSearch(unittest.TestCase):
    """Only looks for files: nothing found is ever started here."""

    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix='ospick-search.')
        self.addCleanup(work.cleanup)
        self.root = work.name
        for directory, executable in (('a', False), ('b', True), ('c', True), ('sbin', True), ('local', True)):
            os.mkdir(os.path.join(self.root, directory))
            path = os.path.join(self.root, directory, 'ospick')
            with open(path, 'w') as f:
                f.write('')
            os.chmod(path, 0o755 if executable else 0o644)
        os.mkdir(os.path.join(self.root, 'd'))
        saved = (os.environ.get('PATH'), ospick.PROGRAM_DIRECTORIES, os.getcwd())
        self.addCleanup(self.restore, *saved)
        ospick.PROGRAM_DIRECTORIES = (os.path.join(self.root, 'sbin'), os.path.join(self.root, 'local'))
        os.chdir(self.root)

    @staticmethod
    def restore(path, directories, cwd):
        os.chdir(cwd)
        ospick.PROGRAM_DIRECTORIES = directories
        if path is None:
            os.environ.pop('PATH', None)
        else:
            os.environ['PATH'] = path

    def found(self, path, given=None):
        os.environ['PATH'] = ':'.join(self.root + d if d[:1] == '/' else d for d in path)
        return ospick.find_program(given, 'ospick')

    def test_first_executable_on_path_then_the_sbin_directories(self):
        root = self.root
        self.assertEqual(self.found(['/a', '/c', '/b']), os.path.join(root, 'c', 'ospick'))
        self.assertEqual(self.found(['/d', '/b', '/c']), os.path.join(root, 'b', 'ospick'))
        # Relative entries, the empty one (the working directory) among them, name no place.
        self.assertEqual(self.found(['c', '', '/d']), os.path.join(root, 'sbin', 'ospick'))
        os.remove(os.path.join(root, 'sbin', 'ospick'))
        self.assertEqual(self.found(['/d']), os.path.join(root, 'local', 'ospick'))
        os.remove(os.path.join(root, 'local', 'ospick'))
        with self.assertRaises(Failure) as failed:
            self.found(['/a', '/d'])
        self.assertEqual(str(failed.exception), 'ospick is not on PATH, nor in %s or %s; give ospick_path'
                         % ospick.PROGRAM_DIRECTORIES)

    def test_given_path_must_be_an_absolute_executable(self):
        root = self.root
        self.assertEqual(self.found(['/c'], os.path.join(root, 'b', 'ospick')), os.path.join(root, 'b', 'ospick'))
        for given, message in (('b/ospick', "ospick_path must be an absolute path, not 'b/ospick'"),
                               (os.path.join(root, 'a', 'ospick'), 'is not an executable file'),
                               (os.path.join(root, 'd'), 'is not an executable file')):
            with self.subTest(given=given):
                with self.assertRaises(Failure) as failed:
                    self.found(['/c'], given)
                self.assertIn(message, str(failed.exception))


class CommonOptions(unittest.TestCase):
    def test_chdir_absolute_and_a_directory_timeout_a_second(self):
        with tempfile.TemporaryDirectory(prefix='ospick-options.') as root:
            check_common_options(dict(chdir=root, timeout=1))
            cases = [
                (dict(chdir='bootpick', timeout=60), "chdir must be an absolute path, not 'bootpick'"),
                (dict(chdir=os.path.join(root, 'gone'), timeout=60),
                 'chdir %s/gone is not a directory: it is where drvmap.inf must be' % root),
                (dict(chdir=root, timeout=0), 'timeout must be at least 1 second, not 0'),
            ]
            for params, message in cases:
                with self.subTest(params=params):
                    with self.assertRaises(Failure) as failed:
                        check_common_options(params)
                    self.assertIn(message, failed.exception.msg)


class Timeout(unittest.TestCase):
    """Real programs that do not finish: each is killed, with what it
    started, once its time is up."""

    def test_finished_in_time(self):
        self.assertEqual(run_with_timeout(['/bin/sh', '-c', 'echo out; echo err >&2; exit 3'], '/', 5),
                         (3, b'out\n', b'err\n'))

    def test_killed_with_its_children(self):
        with tempfile.TemporaryDirectory(prefix='ospick-timeout.') as root:
            pids = os.path.join(root, 'pids')
            # The child keeps the output pipe open after its parent is gone.
            script = 'sleep 600 & echo $! > %s; echo $$ >> %s; exec sleep 600' % (pids, pids)
            started = time.monotonic()
            with self.assertRaises(ProgramTimedOut):
                run_with_timeout(['/bin/sh', '-c', script], root, 1)
            self.assertLess(time.monotonic() - started, 6)
            with open(pids) as f:
                for pid in f.read().split():
                    with self.subTest(pid=pid):
                        deadline = time.monotonic() + 5
                        while self.alive(int(pid)) and time.monotonic() < deadline:
                            time.sleep(0.05)
                        self.assertFalse(self.alive(int(pid)), 'process %s still runs' % pid)

    @staticmethod
    def alive(pid):
        try:
            with open('/proc/%d/stat' % pid) as f:
                return f.read().split(') ')[-1][:1] != 'Z'
        except FileNotFoundError:
            return False

    def test_message_names_the_program_and_the_timeout(self):
        with self.assertRaises(Failure) as failed:
            run_program('sleep', ['/bin/sleep', '600'], '/', 1, '; and more')
        self.assertEqual(failed.exception.msg,
                         'sleep (/bin/sleep) did not finish within the timeout of 1 seconds and was killed; and more')
        self.assertEqual(failed.exception.values, dict(timed_out=True))


def found(**fields):
    report = dict(device='disk.img', device_from_drive_map=True,
                  drive_map=dict(found=True, error=None, maps_drive_0x80=True), open_error=None, writable=True,
                  read_only_device=False, outcome='found', message=None, exit_status=None,
                  header=dict(offset=512, sector=1, sector_count=63, write_back_sectors=63),
                  entry=dict(offset=806, parm_length=60))
    report.update(fields)
    return report


def error(name, text, purpose=None):
    value = dict(errno=name, text=text)
    if purpose:
        value['for'] = purpose
    return value


class Problems(unittest.TestCase):
    """The reason and the fix after ospick's message, from the inspector's
    report; the reports hold what ospick-inspect(8) documents."""
    LINK = ("make a symbolic link of exactly 8 characters beside drvmap.inf to the disk's stable name "
            "(ln -s /dev/disk/by-id/NAME bootdisk) and write 80=bootdisk; the role ospick.boot.setup writes it")

    def test_reason_and_fix(self):
        no_device = dict(device=None, device_from_drive_map=False, open_error=None, writable=None,
                         read_only_device=None)
        cases = [
            (found(drive_map=dict(found=False, error=error('ENOENT', 'No such file or directory'),
                                  maps_drive_0x80=False), **no_device), 'open_failed', None,
             "no drvmap.inf in /root/bootpick: write one there with the line 80= and the disk's path in exactly "
             "8 bytes (the role ospick.boot.setup writes it)"),
            (found(drive_map=dict(found=False, error=error('EACCES', 'Permission denied'), maps_drive_0x80=False),
                   **no_device), 'open_failed', None,
             'drvmap.inf in /root/bootpick cannot be read: Permission denied: run the task with become'),
            (found(drive_map=dict(found=True, error=None, maps_drive_0x80=False), **no_device), 'open_failed', None,
             'drvmap.inf in /root/bootpick maps no drive 0x80 (its first 119 bytes hold no "80="): add the line 80= '
             "and the disk's path in exactly 8 bytes"),
            (found(device='/dev/sd\n', open_error=error('ENOENT', 'No such file or directory', 'reading'),
                   writable=False), 'open_failed', None,
             "the map names '/dev/sd' + line end: the path after 80= must be exactly 8 bytes; " + self.LINK),
            (found(device='/dev/sd\r', open_error=error('ENOENT', 'No such file or directory', 'reading'),
                   writable=False), 'open_failed', None,
             "the map names '/dev/sd' + line end: the path after 80= must be exactly 8 bytes; " + self.LINK),
            (found(device='/dev/sd', open_error=error('ENOENT', 'No such file or directory', 'reading'),
                   writable=False), 'open_failed', None,
             "the map names '/dev/sd' and ends there: the path after 80= must be exactly 8 bytes; " + self.LINK),
            (found(device='/dev/sdx', open_error=error('ENOENT', 'No such file or directory', 'reading'),
                   writable=False), 'open_failed', None,
             '/dev/sdx: No such file or directory: drvmap.inf names no existing device or file (a path of exactly '
             '8 bytes, absolute or relative to the directory of drvmap.inf)'),
            (found(device='/dev/sdx', open_error=error('EACCES', 'Permission denied', 'reading'), writable=False),
             'open_failed', None, '/dev/sdx: Permission denied: run the task with become'),
            (found(device='/dev/sdx', open_error=error('EACCES', 'Permission denied', 'reading and writing'),
                   writable=False), 'open_failed', None,
             '/dev/sdx: Permission denied (ospick opens it for writing too): run the task with become'),
            (found(open_error=error('EPERM', 'Operation not permitted', 'reading and writing'), writable=False),
             'open_failed', None,
             'disk.img: Operation not permitted for writing: the file is immutable or append-only (lsattr shows i '
             'or a; chattr -i -a takes that off)'),
            (found(open_error=error('EROFS', 'Read-only file system', 'reading and writing'), writable=False),
             'open_failed', None, 'disk.img: Read-only file system: remount its file system read-write'),
            (found(device='/dev/sdx', open_error=error('EIO', 'Input/output error', 'reading'), writable=False),
             'open_failed', None, '/dev/sdx: Input/output error'),
            (found(device='loopdev0', writable=False, read_only_device=True), 'write_failed', None,
             'loopdev0 is a block device that the kernel holds read-only: make it writable (blockdev --setrw; a '
             'loop device attached without --read-only)'),
            (found(device='loopdev0', writable=False, immutable_backing_file=True,
                   read_back=dict(loop=dict(backing_file='/srv/image.bin', reached=True, direct_io=False))),
             'write_failed', None,
             'loopdev0 is a loop device whose backing file /srv/image.bin is immutable, so its writes fail: take the '
             'flag off that file (lsattr shows i; chattr -i takes it off)'),
            (found(device='loopdev0', writable=False, immutable_backing_file=True, read_back=None), 'write_failed',
             None, 'loopdev0 is a loop device whose backing file is immutable, so its writes fail: take the flag off '
             'that file (lsattr shows i; chattr -i takes it off)'),
            # A write that fails on a sound device: nothing the report names.
            (found(device='loopdev0', immutable_backing_file=False), 'write_failed', None, None),
            (found(outcome='not_found_embr'), 'not_found_embr', None,
             'disk.img holds no boot manager data (neither sector 1 nor sector 2 begins with EMBR): drvmap.inf must '
             'name the disk that the boot manager is installed on'),
            (found(outcome='not_found_mbft'), 'not_found_mbft', None,
             "the boot manager's data on disk.img is damaged: the MBFT table does not follow the MPT records: check "
             "that drvmap.inf names the disk the boot manager is installed on, or install the boot manager again"),
            (found(outcome='not_found_embrl'), 'not_found_embrl', None,
             "the boot manager's data on disk.img is damaged: no MDT record carries the EMBRL flag: check "
             "that drvmap.inf names the disk the boot manager is installed on, or install the boot manager again"),
            (found(entry=dict(offset=806, parm_length=45)), 'parm_too_small', build_request(entry=2, ims='rescue'),
             "the entry's parm string is 45 bytes; an ims name needs 50 or more: leave ims out"),
            (found(entry=dict(offset=806, parm_length=40)), 'parm_too_small', build_request(entry=2),
             "the entry's parm string is 40 bytes; a selection needs 41 or more: the boot manager's entry has no "
             "room for one"),
            (found(header=dict(offset=512, sector=1, sector_count=1, write_back_sectors=1)), 'entry_outside_data_area',
             None, "the entry lies past the 1 sector that the boot manager's header (at offset 512) lets ospick "
             "write back: the header names too few sectors; install the boot manager again, or check that "
             "drvmap.inf names the right disk"),
            # A device named on the inspector's command line: no map to blame.
            (found(device=None, drive_map=None), 'open_failed', None, None),
            (found(), 'usage', None, None),
        ]
        for report, outcome, request, expected in cases:
            with self.subTest(outcome=outcome, expected=expected):
                self.assertEqual(problem(report, '/root/bootpick', outcome, request), expected)

    def test_reads_that_fail(self):
        with tempfile.TemporaryDirectory(prefix='ospick-problem.') as root:
            with open(os.path.join(root, 'cut.img'), 'wb') as f:
                f.write(bytes(20000))
            with open(os.path.join(root, 'full.img'), 'wb') as f:
                f.write(bytes(32256))
            os.mkfifo(os.path.join(root, 'fifo0000'))
            cases = [
                ('cut.img', 'cut.img holds 20000 bytes, fewer than the 32,256 bytes of sectors 0 to 62: drvmap.inf '
                            'must name the whole disk'),
                ('fifo0000', 'fifo0000 is not a disk or an image file: drvmap.inf must name the whole disk'),
                ('full.img', 'full.img: sectors 0 to 62 (32,256 bytes) could not be read: the kernel log (dmesg) '
                             'may say why'),
            ]
            for device, expected in cases:
                with self.subTest(device=device):
                    self.assertEqual(problem(found(device=device, outcome='read_failed'), root, 'read_failed'),
                                     expected)

    def test_disk_problem_from_the_least_request(self):
        def dry(outcome, message):
            return dict(outcome=outcome, message=message, exit_status=4)

        self.assertIsNone(disk_problem(found(dry_run=dry('stored', 'Selection stored; it takes effect at the next '
                                                                   'boot.')), '/b'))
        self.assertEqual(disk_problem(found(outcome='not_found_mdt', message='MDT not Found!',
                                            dry_run=dry('not_found_mdt', 'MDT not Found!')), '/b'),
                         "MDT not Found!: the boot manager's data on disk.img is damaged: the MDT table does not "
                         "follow the MBFT records: check that drvmap.inf names the disk the boot manager is "
                         "installed on, or install the boot manager again")
        self.assertEqual(disk_problem(found(entry=dict(offset=806, parm_length=40),
                                            dry_run=dry('parm_too_small', 'EMBRL parm string is too small!')), '/b'),
                         "EMBRL parm string is too small!: the entry's parm string is 40 bytes; a selection needs 41 "
                         "or more: the boot manager's entry has no room for one")


if __name__ == '__main__':
    unittest.main()
