#!/usr/bin/python3
"""A simulated fleet for the ospick.boot collection.

One inventory of local hosts, each with a directory of its own that holds a
disk (an image file, or a loop device over one) and drvmap.inf naming it by
an 8-character relative path. ansible-playbook always runs inside
tools/nsrun --standin, so that any start of /sbin/shutdown would only be
recorded; the record must stay empty. Expected bytes come from the real
ospick --no-restart, run through nsrun with a hand-written argument on a copy
of each host's disk; the expected messages are written out in BROKEN. The
example play runs with a stand-in restart task (never ansible.builtin.reboot,
which --list-tasks must not show), and the role ospick.boot.setup on hosts
whose disks are given by variable.

    fleet_test.py [unittest options]

OSPICK_BUILD names the build directory (default build/default; the plays
run copies of its ospick and ospick-inspect, so that a host without root
reaches them wherever the build lies), OSPICK_FLEET_FORKS the forks
(default 16). Needs root; without it the tests
are skipped, and fail under CI=true. Files the test makes immutable are made
mutable again on every way out but SIGKILL.
"""
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get('OSPICK_BUILD', os.path.join(REPO, 'build', 'default')))
OSPICK = os.path.join(BUILD, 'ospick')
INSPECT = os.path.join(BUILD, 'ospick-inspect')
MKIMAGE = os.path.join(BUILD, 'tests', 'ospick-mkimage')
NSRUN = os.path.join(REPO, 'tools', 'nsrun')
COLLECTIONS = os.path.join(REPO, 'ansible')
PLAYS = os.path.join(HERE, 'fleet')
EXAMPLES = os.path.join(REPO, 'ansible', 'examples')
FORKS = int(os.environ.get('OSPICK_FLEET_FORKS', '16'))
STORED = b'\nSelection stored; it takes effect at the next boot.\n'

# The run's temporary directory; main() makes it and removes it on every path.
WORK = None
NOBODY = 65534
# Files that the test made immutable (chattr +i); released on every way out.
IMMUTABLE = []


def make_immutable(path):
    IMMUTABLE.append(path)
    subprocess.run(['chattr', '+i', path], check=True)


def release_immutable():
    while IMMUTABLE:
        path = IMMUTABLE.pop()
        if os.path.exists(path):
            subprocess.run(['chattr', '-i', path], check=True)


def in_ci():
    return os.environ.get('CI') == 'true'


def require_root():
    if os.geteuid() != 0:
        if in_ci():
            raise AssertionError('the fleet test needs root (mount namespaces, loop devices); CI must run it')
        raise unittest.SkipTest('needs root (mount namespaces, loop devices)')


def run(command, timeout=300, **kwargs):
    """subprocess.run in a session of its own, killed whole on any way out."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True, **kwargs)
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


# Requests: the module's options, the argument that ospick is given for the
# same request (written by hand from its command line), and the first line
# of the after-text of the diff.
WITH_IMS = [
    (dict(entry=7, ims='rescue'), b'7/ims=rescue', 'selection: entry number 7 (selector byte 0x07)'),
    (dict(next=True, ims='x'), b'/Next/ims=x', 'selection: the next entry (selector byte 0xFE)'),
    (dict(description='My Linux Box', ims='linux'), b'My Linux Box/ims=linux',
     'selection: by description (selector byte 0xFF)'),
    (dict(description='A/IMS', ims='abcdefgh'), b'A/IMS/ims=abcdefgh', 'selection: by description (selector byte 0xFF)'),
]
WITHOUT_IMS = [
    (dict(entry=3), b'3', 'selection: entry number 3 (selector byte 0x03)'),
    (dict(entry=1), b'1', 'selection: entry number 1 (selector byte 0x01)'),
    (dict(entry=253), b'253', 'selection: entry number 253 (selector byte 0xFD)'),
    (dict(next=True), b'/Next', 'selection: the next entry (selector byte 0xFE)'),
    (dict(description='Windows'), b'Windows', 'selection: by description (selector byte 0xFF)'),
    (dict(description=' lead and trail '), b' lead and trail ', 'selection: by description (selector byte 0xFF)'),
    (dict(description=u'Caf\u00e9 \u2713'), b'Caf\xc3\xa9 \xe2\x9c\x93', 'selection: by description (selector byte 0xFF)'),
    (dict(description='exactly twenty-five bytes'), b'exactly twenty-five bytes',
     'selection: by description (selector byte 0xFF)'),
    (dict(description='0'), b'0', 'selection: by description (selector byte 0xFF)'),
    (dict(description='256'), b'256', 'selection: by description (selector byte 0xFF)'),
    (dict(description='- x'), b'- x', 'selection: by description (selector byte 0xFF)'),
    (dict(description='$HOME ~ *'), b'$HOME ~ *', 'selection: by description (selector byte 0xFF)'),
    (dict(description=''), b'', 'selection: by description (selector byte 0xFF)'),
]
# mkimage options of the sound hosts' disks; a parm string of 41 bytes has
# no ims name field, so its hosts get requests without one.
# With the header in sector 2 the chain, and the selector byte (entry offset
# 71), lie 512 bytes further on: at 1318 + 71, else at 806 + 71.
LAYOUTS = [([], 877), (['--header-sector', '2'], 1389), (['--parm', '50'], 877), (['--parm', '200'], 877),
           (['--parm', '41'], 877), (['--sector-count', '3'], 877)]
SOUND_FILE_HOSTS = 104
LOOP_HOSTS = 6
# A host whose modules run as nobody: su, with a shell, since nobody has none.
# Fleet.inventory gives it a remote_tmp of nobody's own.
WITHOUT_ROOT = dict(ansible_become=True, ansible_become_user='nobody', ansible_become_method='su',
                    ansible_become_flags='-s /bin/sh')
LINK_ADVICE = ("make a symbolic link of exactly 8 characters beside drvmap.inf to the disk's stable name "
               "(ln -s /dev/disk/by-id/NAME bootdisk) and write 80=bootdisk; the role ospick.boot.setup writes it")
DAMAGED = ("check that drvmap.inf names the disk the boot manager is installed on, or install the boot manager "
           "again")
# Hosts broken in ten ways: (name, what is broken, how Fleet.add makes it,
# request, the module's message ({dir}: the host's directory), ospick's
# status or None where ospick never runs).
BROKEN = [
    ('nomap', 'no drvmap.inf', dict(with_map=False), dict(entry=2),
     "Unable to open device.: no drvmap.inf in {dir}: write one there with the line 80= and the disk's path in "
     "exactly 8 bytes (the role ospick.boot.setup writes it)", 2),
    ('mdt', 'the MDT tag broken', dict(layout=['--break', 'mdt']), dict(entry=2),
     "MDT not Found!: the boot manager's data on disk.img is damaged: the MDT table does not follow the MBFT "
     "records: " + DAMAGED, 4),
    ('embr', 'the EMBR tag broken', dict(layout=['--break', 'embr']), dict(entry=2),
     "EMBR not found!: disk.img holds no boot manager data (neither sector 1 nor sector 2 begins with EMBR): "
     "drvmap.inf must name the disk that the boot manager is installed on", 4),
    ('parm45', 'a parm string of 45 with an ims name', dict(layout=['--parm', '45']), dict(entry=2, ims='rescue'),
     "EMBRL parm string is too small!: the entry's parm string is 45 bytes; an ims name needs 50 or more: leave "
     "ims out", 4),
    ('outside', 'the entry past the written sectors', dict(layout=['--sector-count', '1']), dict(entry=2),
     "EMBRL entry lies outside the data area!: the entry lies past the 1 sector that the boot manager's header "
     "(at offset 512) lets ospick write back: the header names too few sectors; install the boot manager again, "
     "or check that drvmap.inf names the right disk", 4),
    ('readonly', 'a read-only loop device', dict(loop='read-only'), dict(entry=2),
     "HD Write Error: loopdev0 is a block device that the kernel holds read-only: make it writable (blockdev "
     "--setrw; a loop device attached without --read-only)", 5),
    ('immutable', 'an immutable image (chattr +i)', dict(immutable=True), dict(entry=2),
     "Unable to open device.: disk.img: Operation not permitted for writing: the file is immutable or "
     "append-only (lsattr shows i or a; chattr -i -a takes that off)", 2),
    ('nodir', 'a missing directory', dict(remove_dir=True), dict(entry=2),
     "chdir {dir} is not a directory: it is where drvmap.inf must be (the role ospick.boot.setup writes it, "
     "with the directory)", None),
    ('shortmap', 'a 7-byte map path', dict(map_text='80=disk.im\n'), dict(entry=2),
     "Unable to open device.: the map names 'disk.im' + line end: the path after 80= must be exactly 8 bytes; "
     + LINK_ADVICE, 2),
    ('cut', 'an image cut to 20,000 bytes', dict(cut=20000), dict(entry=2),
     "HD Read Error: disk.img holds 20000 bytes, fewer than the 32,256 bytes of sectors 0 to 62: drvmap.inf "
     "must name the whole disk", 3),
    # And the run without root that the others need: the module as nobody.
    ('noroot', 'a run without root (the image 0600)', dict(mode=0o600, variables=dict(WITHOUT_ROOT)), dict(entry=2),
     "Unable to open device.: disk.img: Permission denied: run the task with become", 2),
]


class LoopDevice:
    """A loop device over a file, detached by the kernel once its last
    descriptor closes (LO_FLAGS_AUTOCLEAR): this object holds that one."""
    LOOP_CTL_GET_FREE = 0x4C82
    LOOP_CONFIGURE = 0x4C0A
    LO_FLAGS_READ_ONLY = 1
    LO_FLAGS_AUTOCLEAR = 4

    def __init__(self, backing, read_only=False):
        self.fd = None
        self.path = None
        file_fd = os.open(backing, os.O_RDWR)
        try:
            control = os.open('/dev/loop-control', os.O_RDWR)
            try:
                self._attach(control, file_fd, self.LO_FLAGS_AUTOCLEAR | (self.LO_FLAGS_READ_ONLY if read_only else 0))
            finally:
                os.close(control)
        finally:
            os.close(file_fd)

    def _attach(self, control, file_fd, flags):
        # struct loop_config: fd, block_size, struct loop_info64 (5 u64,
        # 4 u32 with lo_flags last, 64 + 64 + 32 name bytes, 2 u64), 8 u64.
        info = struct.pack('=5Q4I64s64s32s2Q', 0, 0, 0, 0, 0, 0, 0, 0, flags, b'', b'', b'', 0, 0)
        config = struct.pack('=II', file_fd, 0) + info + bytes(64)
        for _ in range(50):
            number = fcntl.ioctl(control, self.LOOP_CTL_GET_FREE)
            path = '/dev/loop%d' % number
            fd = os.open(path, os.O_RDWR)
            try:
                fcntl.ioctl(fd, self.LOOP_CONFIGURE, config)
            except OSError as error:
                os.close(fd)
                if error.errno == errno.EBUSY:  # another test took it first
                    continue
                raise
            self.fd, self.path = fd, path
            return
        raise OSError('no free loop device after 50 tries')

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def attached(self):
        name = os.path.basename(self.path)
        return os.path.exists('/sys/block/%s/loop/backing_file' % name)


class Fleet:
    """The hosts' directories, their pristine disks and the reference disks."""

    def __init__(self, root, name):
        self.root = os.path.join(root, name)
        os.mkdir(self.root)
        self.hosts = {}
        self.loops = []

    def add(self, name, layout, request, argument=None, with_map=True, loop=None, variables=None, map_text=None,
            immutable=False, cut=None, remove_dir=False, mode=None):
        """A host: its directory with a disk made by mkimage (on a loop
        device when LOOP is 'read-write' or 'read-only') and drvmap.inf,
        or broken as the further options say."""
        directory = os.path.join(self.root, 'hosts', name)
        os.makedirs(directory)
        disk = os.path.join(directory, 'backing.img' if loop else 'disk.img')
        made = run([MKIMAGE, disk, '--size', '65536'] + list(layout))
        if made.returncode != 0:
            raise AssertionError('mkimage %s: %s' % (layout, made.stderr))
        if cut is not None:
            os.truncate(disk, cut)
        if mode is not None:
            os.chmod(disk, mode)
        if loop:
            device = LoopDevice(disk, read_only=(loop == 'read-only'))
            self.loops.append(device)
            os.symlink(device.path, os.path.join(directory, 'loopdev0'))
        if with_map:
            with open(os.path.join(directory, 'drvmap.inf'), 'w') as f:
                f.write(map_text or ('80=loopdev0\n' if loop else '80=disk.img\n'))
        self.hosts[name] = dict(dir=directory, disk=disk, request=request, argument=argument,
                                pristine=read(disk), variables=variables or {})
        if immutable:
            make_immutable(disk)
        if remove_dir:
            shutil.rmtree(directory)
            self.hosts[name].update(disk=None, pristine=None)
        return self.hosts[name]

    def remote_tmp_of_nobody(self):
        """The module's temporary directory for a host without root. The
        module makes one there when it cannot read its working directory,
        and nobody could make none in the remote_tmp of root's hosts."""
        path = os.path.join(self.root, 'remote-tmp-nobody')
        if not os.path.isdir(path):
            os.mkdir(path, 0o700)
            os.chown(path, NOBODY, NOBODY)
        return path

    def add_broken(self, kind, request=None):
        name, _, how, default_request, message, status = kind
        options = dict(how)
        host = self.add(name, options.pop('layout', []), request or default_request, **options)
        host.update(message=message.format(dir=host['dir']), status=status)
        return host

    def close(self):
        for device in self.loops:
            device.close()
        release_immutable()

    def inventory(self, ospick, inspect, group='all'):
        hosts = {}
        for name, host in self.hosts.items():
            hosts[name] = dict(ansible_connection='local', ansible_python_interpreter='/usr/bin/python3',
                               ansible_become=False, host_dir=host['dir'], request=host['request'])
            hosts[name].update(host['variables'])
            if hosts[name].get('ansible_become_user') == 'nobody':
                hosts[name]['ansible_remote_tmp'] = self.remote_tmp_of_nobody()
        path = os.path.join(self.root, 'inventory.json')
        programs = dict(ospick_program=ospick, ospick_inspect_program=inspect)
        variables = {k: v for k, v in programs.items() if v is not None}
        with open(path, 'w') as f:
            if group == 'all':
                json.dump(dict(all=dict(hosts=hosts, vars=variables)), f, indent=1)
            else:
                json.dump(dict(all=dict(vars=variables, children={group: dict(hosts=hosts)})), f, indent=1)
        return path


def ansible_environment(root):
    home = os.path.join(root, 'home')
    os.makedirs(home, exist_ok=True)
    config = os.path.join(root, 'ansible.cfg')
    with open(config, 'w') as f:
        f.write('[defaults]\n'
                'collections_path = %s\n'
                'forks = %d\n'
                'stdout_callback = default\n'
                'callbacks_enabled = ansible.builtin.tree\n'
                'retry_files_enabled = false\n'
                'local_tmp = %s\n'
                'remote_tmp = %s\n'
                'nocolor = true\n'
                % (COLLECTIONS, FORKS, os.path.join(root, 'ansible-local'), os.path.join(root, 'ansible-remote')))
    environment = {'PATH': '/usr/bin:/bin', 'HOME': home, 'LANG': 'C.UTF-8', 'ANSIBLE_CONFIG': config}
    return environment


RECAP = re.compile(r'^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)\s+skipped=\d+\s+'
                   r'rescued=\d+\s+ignored=(\d+)', re.M)
STATUS_LINE = re.compile(r'^(ok|changed|fatal|skipping): \[([^\]]+)\]')


class Run:
    """One ansible-playbook run: each host's result (the tree callback's
    file), the recap's counts, the text each host's diff printed, the exit
    status and the wall time."""

    def __init__(self, results, stats, diffs, status, seconds, output):
        self.results, self.stats, self.diffs = results, stats, diffs
        self.status, self.seconds, self.output = status, seconds, output


def diffs_by_host(text):
    """The lines that the default callback prints before each host's status
    line: its diff, when there is one."""
    diffs, lines = {}, []
    for line in text.splitlines():
        match = STATUS_LINE.match(line)
        if match:
            diffs[match.group(2)] = '\n'.join(lines)
            lines = []
        elif line.startswith('TASK ') or line.startswith('PLAY '):
            lines = []
        else:
            lines.append(line)
    return diffs


def playbook(record, environment, inventory, play, *options, enter=()):
    """ansible-playbook inside the namespace runner; PLAY is a play of the
    fleet's or a path. ENTER goes before nsrun (the SSH fleet's: into the
    controller's network namespace)."""
    tree = tempfile.mkdtemp(prefix='tree.', dir=os.path.dirname(record))
    command = list(enter) + [NSRUN, '--standin', record, '--', 'ansible-playbook', '-i', inventory,
                             os.path.join(PLAYS, play)] + list(options)
    started = time.monotonic()
    done = run(command, env=dict(environment, ANSIBLE_CALLBACK_TREE_DIR=tree), cwd=os.path.dirname(inventory))
    seconds = time.monotonic() - started
    output = done.stdout.decode('utf-8', 'replace')
    if done.returncode == 125:
        raise AssertionError('nsrun refused to run: %s' % done.stderr.decode(errors='replace'))
    results = {}
    for name in os.listdir(tree):
        with open(os.path.join(tree, name)) as f:
            results[name] = json.load(f)
    stats = {m.group(1): dict(ok=int(m.group(2)), changed=int(m.group(3)), unreachable=int(m.group(4)),
                              failed=int(m.group(5)), ignored=int(m.group(6))) for m in RECAP.finditer(output)}
    if not stats:
        raise AssertionError('ansible-playbook %s printed no recap (%d): %s %s' % (
            play, done.returncode, output[-3000:], done.stderr[-3000:]))
    return Run(results, stats, diffs_by_host(output), done.returncode, seconds, output)


def nsrun_jobs(record, jobs):
    """Runs the real ospick --no-restart ARGUMENT in each directory, all
    inside one nsrun; [(status, output)]."""
    script = os.path.join(os.path.dirname(record), 'reference-runs.py')
    with open(script, 'w') as f:
        f.write('import json, subprocess, sys\n'
                'jobs = json.load(open(sys.argv[1]))\n'
                'out = []\n'
                'for directory, argument in jobs:\n'
                '    done = subprocess.run([%r, "--no-restart", bytes.fromhex(argument)], cwd=directory,\n'
                '                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)\n'
                '    out.append([done.returncode, done.stdout.hex()])\n'
                'json.dump(out, sys.stdout)\n' % OSPICK)
    listing = script + '.json'
    with open(listing, 'w') as f:
        json.dump([[d, a.hex()] for d, a in jobs], f)
    done = run([NSRUN, '--standin', record, '--', '/usr/bin/python3', script, listing])
    if done.returncode != 0:
        raise AssertionError('reference runs: %s' % done.stderr.decode(errors='replace'))
    return [(status, bytes.fromhex(output)) for status, output in json.loads(done.stdout)]


def recording_wrappers(directory, log):
    """DIRECTORY, made, holding an ospick and an ospick-inspect that append
    their name and working directory to LOG and then run the real program."""
    os.mkdir(directory)
    for program in (OSPICK, INSPECT):
        path = os.path.join(directory, os.path.basename(program))
        with open(path, 'w') as f:
            f.write('#!/bin/sh\nprintf "%%s %%s\\n" "${0##*/}" "$PWD" >> %s\nexec %s "$@"\n' % (log, program))
        os.chmod(path, 0o755)
    return directory


def process_runs(pid):
    """Whether PID is a process that has not ended (a zombie has)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(') ', 1)[-1][:1] != 'Z'
    except FileNotFoundError:
        return False


def new_record(root, name):
    record = os.path.join(root, name)
    os.mkdir(record)
    return record


def assert_standin_never_called(test, record):
    test.assertTrue(os.path.exists(os.path.join(record, 'standin')), 'nsrun set no stand-in up in %s' % record)
    test.assertFalse(os.path.exists(os.path.join(record, 'args')),
                     'the stand-in /sbin/shutdown was called: %r' % (
                         read(os.path.join(record, 'args')) if os.path.exists(os.path.join(record, 'args')) else ''))


class FleetTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        require_root()
        for program in (OSPICK, INSPECT, MKIMAGE):
            if not os.access(program, os.X_OK):
                raise AssertionError('%s is missing: build with cmake --workflow --preset default' % program)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix=self.id().rsplit('.', 1)[-1] + '.', dir=WORK)
        # A host that runs its modules as nobody must reach its directory.
        os.chmod(self.root, 0o711)
        self.environment = ansible_environment(self.root)

    def play(self, record, inventory, play, *options):
        """A playbook run, after which the stand-in must not have been called."""
        done = playbook(record, self.environment, inventory, play, *options)
        assert_standin_never_called(self, record)
        return done

    def make_fleet(self):
        fleet = Fleet(self.root, 'fleet')
        self.addCleanup(fleet.close)
        for index in range(SOUND_FILE_HOSTS + LOOP_HOSTS):
            layout, selector_offset = LAYOUTS[index % len(LAYOUTS)]
            table = WITHOUT_IMS if '41' in layout else WITHOUT_IMS + WITH_IMS
            options, argument, after_line = table[index % len(table)]
            loop = index >= SOUND_FILE_HOSTS
            name = 'loop%02d' % (index - SOUND_FILE_HOSTS + 1) if loop else 'pc%02d' % (index + 1)
            host = fleet.add(name, layout, options, argument, loop='read-write' if loop else None)
            host['after_line'] = after_line
            host['selector'] = host['pristine'][selector_offset]
            self.assertTrue(1 <= host['selector'] <= 253, 'the sample selector byte is an entry number')
        for kind in BROKEN:
            fleet.add_broken(kind)
        return fleet

    def references(self, fleet):
        """Each sound host's disk as the real ospick leaves it, given the
        host's argument."""
        jobs = []
        for name, host in fleet.hosts.items():
            if host['argument'] is None:
                continue
            directory = os.path.join(self.root, 'reference', name)
            os.makedirs(directory)
            with open(os.path.join(directory, 'disk.img'), 'wb') as f:
                f.write(host['pristine'])
            with open(os.path.join(directory, 'drvmap.inf'), 'w') as f:
                f.write('80=disk.img\n')
            jobs.append((name, directory, host['argument']))
        record = new_record(self.root, 'reference-record')
        outcomes = nsrun_jobs(record, [(directory, argument) for _, directory, argument in jobs])
        assert_standin_never_called(self, record)
        for (name, directory, argument), (status, output) in zip(jobs, outcomes):
            self.assertEqual((status, output), (0, STORED), 'reference run of ospick %r for %s' % (argument, name))
            reference = read(os.path.join(directory, 'disk.img'))
            self.assertNotEqual(reference, fleet.hosts[name]['pristine'], 'ospick %r changed nothing' % argument)
            fleet.hosts[name]['reference'] = reference

    def assert_disks(self, fleet, which, when):
        for name, host in fleet.hosts.items():
            if host['disk'] is None:
                continue
            # Hosts that ospick refuses keep their pristine disks throughout.
            expected = host['reference'] if which == 'reference' and 'reference' in host else host['pristine']
            self.assertTrue(read(host['disk']) == expected, '%s: the disk of %s is not as expected' % (when, name))

    def assert_failures(self, fleet, done, when):
        """The broken hosts fail with ospick's message, the reason and the
        fix, and ospick's status, and only they."""
        self.assertEqual(sorted(name for name, counts in done.stats.items() if counts['failed']),
                         sorted(name for name, host in fleet.hosts.items() if 'message' in host), when)
        for name, host in fleet.hosts.items():
            if 'message' not in host:
                continue
            result = done.results[name]
            self.assertEqual((result.get('msg'), result.get('rc')), (host['message'], host['status']),
                             '%s: %s' % (when, name))

    def assert_diff(self, fleet, name, diff, when):
        # The default callback's unified diff of the before and after texts.
        selector = fleet.hosts[name]['selector']
        before_line = 'selection: entry number %d (selector byte 0x%02X)' % (selector, selector)
        self.assertIn('-' + before_line + '\n', diff, '%s, %s' % (when, name))
        self.assertIn('+' + fleet.hosts[name]['after_line'] + '\n', diff, '%s, %s' % (when, name))

    def test_fleet(self):
        fleet = self.make_fleet()
        self.assertGreaterEqual(len(fleet.hosts), 100)
        self.references(fleet)
        inventory = fleet.inventory(OSPICK, INSPECT)
        record = new_record(self.root, 'record')
        sound = sorted(name for name, host in fleet.hosts.items() if 'message' not in host)
        timings = []

        # Check mode with diff: every sound host would change, no byte does.
        check = self.play(record, inventory, 'next-boot.yml', '--check', '--diff')
        timings.append(('check mode', check.seconds))
        self.assertEqual(check.status, 2, 'some hosts fail, so ansible-playbook exits with 2')
        self.assert_disks(fleet, 'pristine', 'check mode')
        # Check mode fails every host that the real run fails, with the same
        # message and status.
        self.assert_failures(fleet, check, 'check mode')
        self.assertEqual(sorted(name for name in check.stats if check.stats[name]['changed']), sound)
        for name in sound:
            result = check.results[name]
            self.assertTrue(result.get('changed'), 'check mode, %s: %r' % (name, result))
            self.assertTrue(result['changes'], 'check mode, %s: no changes listed' % name)
            self.assertEqual(result['before']['selector'], fleet.hosts[name]['selector'], name)
            self.assert_diff(fleet, name, check.diffs.get(name, '') + '\n', 'check mode')

        # First run: every sound host changed, to the bytes ospick writes.
        first = self.play(record, inventory, 'next-boot.yml', '--diff')
        timings.append(('first run', first.seconds))
        self.assertEqual(first.status, 2)
        self.assert_failures(fleet, first, 'first run')
        self.assertEqual(sorted(name for name in first.stats if first.stats[name]['changed']), sound)
        for name in sound:
            result = first.results[name]
            self.assertTrue(result.get('changed'), 'first run, %s: %r' % (name, result))
            self.assertEqual(result['after'], check.results[name]['after'],
                             'first run, %s: after differs from what check mode said' % name)
            self.assertEqual(result['before'], check.results[name]['before'])
            self.assertEqual(result['device'], 'loopdev0' if name.startswith('loop') else 'disk.img')
            self.assert_diff(fleet, name, first.diffs.get(name, '') + '\n', 'first run')
        self.assert_disks(fleet, 'reference', 'first run')

        # Second run: nothing to change anywhere.
        second = self.play(record, inventory, 'next-boot.yml')
        timings.append(('second run', second.seconds))
        self.assertEqual(second.status, 2)
        self.assert_failures(fleet, second, 'second run')
        self.assertEqual({name: counts['changed'] for name, counts in second.stats.items()},
                         {name: 0 for name in fleet.hosts})
        for name in sound:
            result = second.results[name]
            self.assertEqual((result['changes'], result['before'], result['after']),
                             ([], first.results[name]['after'], first.results[name]['after']), name)
        self.assert_disks(fleet, 'reference', 'second run')

        # The info module reads what the first run stored, changes nothing,
        # and says what keeps ospick from storing any selection: for every
        # broken kind but one the text that next_boot gave. The parm string
        # of 45 only refuses a request with an ims name.
        info = self.play(record, inventory, 'info.yml', '--check')
        timings.append(('info', info.seconds))
        self.assertEqual(info.status, 2)
        self.assertEqual([name for name, counts in info.stats.items() if counts['failed']], ['nodir'],
                         'next_boot_info fails only where it cannot run the inspector')
        self.assertEqual(info.results['nodir'].get('msg'), fleet.hosts['nodir']['message'])
        self.assertEqual({name: counts['changed'] for name, counts in info.stats.items()},
                         {name: 0 for name in fleet.hosts})
        for name, host in fleet.hosts.items():
            if name == 'nodir':
                continue
            result = info.results[name]
            if name in sound:
                self.assertEqual((result['report']['outcome'], result['report']['selection'], result['problem']),
                                 ('found', first.results[name]['after'], None), name)
            elif name == 'parm45':
                self.assertEqual((result['report']['outcome'], result['problem']), ('found', None), name)
            else:
                self.assertEqual(result['problem'], host['message'], name)
        self.assert_disks(fleet, 'reference', 'info')

        rows = ['| broken kind | check mode | real run | message |', '|---|---|---|---|']
        for name, what, _, _, _, _ in BROKEN:
            cells = []
            for done in (check, first):
                result = done.results[name]
                cells.append('fails, %s' % ('rc %s' % result['rc'] if 'rc' in result else 'no rc'))
            rows.append('| %s | %s | %s | %s |' % (what, cells[0], cells[1],
                                                   first.results[name]['msg'].replace(fleet.hosts[name]['dir'],
                                                                                      '/root/bootpick')))
        sys.stderr.write('\n' + '\n'.join(rows) + '\n')

        for device in fleet.loops:
            self.assertTrue(device.attached(), '%s came loose during the runs' % device.path)
        sys.stderr.write('\nfleet: %d hosts (%d on loop devices), forks %d; wall time %s\n' % (
            len(fleet.hosts), len(fleet.loops), FORKS,
            ', '.join('%s %.1f s' % (what, seconds) for what, seconds in timings)))
        fleet.close()
        deadline = time.monotonic() + 10
        while any(device.attached() for device in fleet.loops) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse([device.path for device in fleet.loops if device.attached()],
                         'loop devices still attached after their last close')

    def test_refused_requests_open_nothing(self):
        """A refused request fails before either program starts and before
        anything in the host's directory is opened; a sound request beside
        it starts both, so the watch and the record can see."""
        refused = [
            ('entry255', dict(entry=255), 'entry 255 would be stored as 0xFF, the selector byte of "by description"'),
            ('entry254', dict(entry=254), 'entry 254 would be stored as 0xFE, the selector byte of "next"'),
            ('entry0', dict(entry=0), 'entry must be from 1 to 253, not 0'),
            ('days', dict(description='7 Days'), "'7 Days' would be read by ospick as a number: entry number 7"),
            ('dashx', dict(description='-x'), "'-x' would be read by ospick as an option"),
            ('aimsb', dict(description='a/ims=b'), "'a/ims=b' holds \"/ims=\", which ospick reads as the ims switch"),
            ('nextboot', dict(description='/nextboot'), 'would be read by ospick as "/Next"'),
            ('help', dict(description='/?'), 'as an option: its help request'),
            ('long', dict(description='exactly twenty-five bytes!'), 'is 26 bytes long'),
            ('imsdot', dict(entry=2, ims='a.img'), "holds '.'"),
            ('imsext', dict(entry=2, ims='rescue.img'),
             "ims 'rescue.img' holds '.': give the name without its extension, ims: rescue"),
            ('nextfalse', dict(next=False), 'next must be true'),
            ('both', dict(entry=2, next=True), 'parameters are mutually exclusive: entry|next|description'),
            ('none', dict(), 'one of the following is required: entry, next, description'),
        ]
        fleet = Fleet(self.root, 'refused')
        for name, options, _ in refused:
            fleet.add(name, [], options)
        control = fleet.add('control', [], dict(entry=2))
        missing = fleet.add('nodir', [], dict(entry=2))
        shutil.rmtree(missing['dir'])
        # A relative directory would be taken from wherever the module runs.
        fleet.add('relative', [], dict(entry=2))['variables']['module_chdir'] = 'bootpick'

        log = os.path.join(self.root, 'starts.log')
        wrappers = recording_wrappers(os.path.join(self.root, 'wrappers'), log)
        inventory = fleet.inventory(os.path.join(wrappers, 'ospick'), os.path.join(wrappers, 'ospick-inspect'))

        events = os.path.join(self.root, 'inotify.log')
        watched = [fleet.hosts[name]['dir'] for name, _, _ in refused] + [control['dir']]
        watch = subprocess.Popen(['inotifywait', '-m', '-e', 'open,access,modify', '--format', '%w%f %e',
                                  '-o', events] + watched, stderr=subprocess.PIPE, start_new_session=True)
        try:
            for line in watch.stderr:
                if b'Watches established' in line:
                    break
            else:
                raise AssertionError('inotifywait set no watches up')
            record = new_record(self.root, 'record')
            refusals = self.play(record, inventory, 'next-boot.yml')
            time.sleep(0.5)
        finally:
            os.killpg(watch.pid, signal.SIGTERM)
            watch.wait()
            watch.stderr.close()
        self.assertEqual(refusals.status, 2)
        outcome = refusals.results
        for name, _, message in refused:
            with self.subTest(host=name):
                self.assertEqual(refusals.stats[name]['failed'], 1, outcome[name])
                self.assertIn(message, outcome[name].get('msg', ''))
                if name not in ('both', 'none'):
                    # Those two Ansible's own check of the options refuses.
                    self.assertIsNone(outcome[name].get('device', 'missing'), 'device is returned, null')
        self.assertIn('is not a directory', outcome['nodir'].get('msg', ''))
        self.assertEqual(refusals.stats['nodir']['failed'], 1)
        self.assertEqual(outcome['relative'].get('msg'), "chdir must be an absolute path, not 'bootpick'")
        self.assertEqual((refusals.stats['control']['changed'], refusals.stats['control']['failed']), (1, 0),
                         outcome['control'])

        starts = read(log).decode().splitlines()
        self.assertEqual(sorted(set(starts)), sorted(['ospick %s' % control['dir'], 'ospick-inspect %s' % control['dir']]),
                         'only the sound request started the programs')
        opened = read(events).decode().splitlines()
        self.assertTrue(any(line.startswith(os.path.join(control['dir'], 'drvmap.inf') + ' OPEN') for line in opened),
                        'the watch saw the sound request open drvmap.inf: %r' % opened[:5])
        touched = sorted(set(line.split(' ')[0] for line in opened if not line.startswith(control['dir'] + '/')))
        self.assertEqual(touched, [], 'refused requests opened files')
        for name, host in fleet.hosts.items():
            if name not in ('control', 'nodir', 'relative'):
                self.assertTrue(read(host['disk']) == host['pristine'], '%s: disk changed' % name)

    def test_programs_that_misreport_fail_the_host(self):
        """The module believes neither program blindly: an ospick that
        claims success but writes nothing, one that fails, and an inspector
        that prints no report each fail their host, and nothing is written
        by the module itself. A program that does not finish is killed after
        the host's timeout, with the child it started, and the host fails
        with a message that names it and the timeout."""
        fakes = os.path.join(self.root, 'fakes')
        os.mkdir(fakes)
        pids = os.path.join(self.root, 'pids')

        def fake(name, text):
            path = os.path.join(fakes, name)
            with open(path, 'w') as f:
                f.write('#!/bin/sh\n' + text)
            os.chmod(path, 0o755)
            return path

        cases = [
            ('liar', dict(ospick_program=fake('claims-stored', 'printf "\\nSelection stored; it takes effect at the next boot.\\n"\n')),
             'the selection read back from disk.img is not the one asked for'),
            ('writefails', dict(ospick_program=fake('write-error', 'printf "\\nHD Write Error\\n"; exit 5\n')),
             'HD Write Error'),
            ('otherword', dict(ospick_program=fake('other-message', 'printf "\\nReboot failed!\\n"\n')),
             'Reboot failed!'),
            ('nojson', dict(ospick_inspect_program=fake('no-report', 'echo not a report\n')),
             'ospick-inspect gave no JSON report'),
            ('badstatus', dict(ospick_inspect_program=fake('wrong-status', '%s "$@"\nexit 3\n' % INSPECT)),
             'ospick-inspect exited with status 3, its report says 0'),
        ]
        sleeping_inspector = fake('sleeping-inspector', 'echo $$ >> %s\nexec sleep 600\n' % pids)
        # Its child holds the output pipe after the parent is gone.
        sleeping_ospick = fake('sleeping-ospick', 'sleep 600 & echo $! >> %s; echo $$ >> %s\nexec sleep 600\n'
                               % (pids, pids))
        cases += [
            ('slowinspect', dict(ospick_inspect_program=sleeping_inspector, module_timeout=2),
             'ospick-inspect (%s) did not finish within the timeout of 2 seconds and was killed' % sleeping_inspector),
            ('slowospick', dict(ospick_program=sleeping_ospick, module_timeout=2),
             'ospick (%s) did not finish within the timeout of 2 seconds and was killed; a write it had begun may '
             'be incomplete: read the disk with ospick.boot.next_boot_info before a restart' % sleeping_ospick),
        ]
        fleet = Fleet(self.root, 'misreporting')
        for name, variables, _ in cases:
            fleet.add(name, [], dict(entry=2), variables=variables)
        inventory = fleet.inventory(OSPICK, INSPECT)
        record = new_record(self.root, 'record')
        done = self.play(record, inventory, 'next-boot.yml')
        self.assertEqual(done.status, 2)
        for name, _, message in cases:
            with self.subTest(host=name):
                self.assertEqual(done.stats[name]['failed'], 1, done.results[name])
                self.assertIn(message, done.results[name].get('msg', ''))
                self.assertTrue(read(fleet.hosts[name]['disk']) == fleet.hosts[name]['pristine'])
        self.assertEqual(done.results['writefails'].get('rc'), 5)
        # Once ospick has started, the module cannot vouch for the disk;
        # before, it wrote nothing.
        self.assertEqual({name: done.results[name].get('state') for name, _, _ in cases},
                         dict(liar='unknown', writefails='unknown', otherword='unknown', nojson='not_set',
                              badstatus='not_set', slowinspect='not_set', slowospick='unknown'))
        self.assertEqual(done.results['slowinspect']['msg'], cases[-2][2])
        self.assertEqual(done.results['slowospick']['msg'], cases[-1][2])
        self.assertTrue(done.results['slowospick']['timed_out'])
        self.assertLess(done.seconds, 60, 'the sleeping programs held the play')

        # next_boot_info has the same timeout.
        info = self.play(record, inventory, 'info.yml')
        self.assertEqual(info.results['slowinspect'].get('msg'), cases[-2][2])
        with open(pids) as f:
            started = [int(pid) for pid in f.read().split()]
        self.assertEqual(len(started), 4, 'the inspector twice, the ospick stand-in and its child')
        deadline = time.monotonic() + 10
        while any(process_runs(pid) for pid in started) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([pid for pid in started if process_runs(pid)], [], 'killed programs still run')

    def test_scan_gives_every_host_the_machines_disks(self):
        """next_boot_info with scan: true returns each host's scan of its
        machine's disks (here the same machine): the fleet's loop devices,
        each with what it holds and, where it holds the data, the line for
        drvmap.inf, the same on every host, and the disk that the host's own
        drvmap.inf maps. Other tests' and other people's devices show up too
        and are not asserted on. A scan that finds no data (status 4), or
        none on the disks it could read (status 2), does not fail its host;
        one whose status belies its report does."""
        fakes = os.path.join(self.root, 'fakes')
        os.mkdir(fakes)

        def fake(name, scan_output, status):
            path = os.path.join(fakes, name)
            with open(path, 'w') as f:
                f.write('#!/bin/sh\nif [ "$1" = --scan ]; then printf \'%s\'; exit %d; fi\nexec %s "$@"\n'
                        % (scan_output, status, INSPECT))
            os.chmod(path, 0o755)
            return path

        fleet = Fleet(self.root, 'scanned')
        self.addCleanup(fleet.close)
        # mkimage's chain: the header in sector 1 and the entry at 806, or
        # all of it 512 bytes further on.
        expected = {}
        for name, layout, outcome, sector, entry in [('sector1', [], 'found', 1, 806),
                                                     ('sector2', ['--header-sector', '2'], 'found', 2, 1318),
                                                     ('broken', ['--break', 'mdt'], 'not_found_mdt', None, None)]:
            host = fleet.add(name, layout, dict(entry=2), loop=True)
            expected[name] = dict(device=os.path.basename(fleet.loops[-1].path), outcome=outcome, sector=sector,
                                  entry=entry, selector=host['pristine'][entry + 71] if entry else None)
        fleet.add('imagefile', [], dict(entry=2))
        fleet.add('nodata', [], dict(entry=2), variables=dict(
            ospick_inspect_program=fake('no-data', '{"disks": [], "found": [], "exit_status": 4}', 4)))
        fleet.add('partial', [], dict(entry=2), variables=dict(
            ospick_inspect_program=fake('partial', '{"disks": [], "found": [], "exit_status": 2}', 2)))
        fleet.add('belied', [], dict(entry=2), variables=dict(
            ospick_inspect_program=fake('belied', '{"disks": [], "found": [], "exit_status": 0}', 3)))
        record = new_record(self.root, 'record')
        # The scans read every disk of the machine: the end-to-end tests that
        # count on a device's cache or the reads that reach it hold this lock,
        # and the scan waits for them.
        with open('/tmp/ospick-scan-tests.lock', 'a') as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            done = self.play(record, fleet.inventory(OSPICK, INSPECT), 'scan.yml', '--check')
        self.assertEqual(done.status, 2, 'one host fails: %s' % done.output[-3000:])
        self.assertEqual({name: (counts['changed'], counts['failed']) for name, counts in done.stats.items()},
                         dict({name: (0, 0) for name in fleet.hosts}, belied=(0, 1)))
        self.assertIn('ospick-inspect --scan exited with status 3, its report says 0', done.results['belied']['msg'])
        self.assertEqual(done.results['nodata']['scan'], {'disks': [], 'found': [], 'exit_status': 4})
        self.assertEqual(done.results['partial']['scan'], {'disks': [], 'found': [], 'exit_status': 2})

        seen = None
        for name in ('sector1', 'sector2', 'broken', 'imagefile'):
            result = done.results[name]
            scan = result['scan']
            self.assertEqual(scan['exit_status'], 0, name)
            disks = {disk['name']: disk for disk in scan['disks']}
            ours = {}
            for loop_host, want in expected.items():
                disk = disks.get(want['device'])
                self.assertIsNotNone(disk, '%s: %s is not in the scan' % (name, want['device']))
                self.assertEqual(disk['loop_backing_file'], fleet.hosts[loop_host]['disk'])
                self.assertEqual(disk['outcome'], want['outcome'], '%s: %s' % (name, loop_host))
                self.assertEqual(want['device'] in scan['found'], want['outcome'] == 'found')
                if want['outcome'] == 'found':
                    self.assertEqual((disk['header']['sector'], disk['entry']['offset'], disk['selection']['selector']),
                                     (want['sector'], want['entry'], want['selector']), '%s: %s' % (name, loop_host))
                    self.assertEqual(disk['drive_map_line']['line'], '80=bootdisk')
                    self.assertEqual(disk['drive_map_line']['link'],
                                     dict(name='bootdisk', target='/dev/' + want['device']))
                else:
                    self.assertIsNone(disk['drive_map_line'])
                ours[loop_host] = disk
            if seen is not None:
                self.assertEqual(ours, seen, '%s: its scan of the fleet\'s disks differs' % name)
            seen = ours
            drive_map = scan['drive_map']
            if name in expected:
                self.assertEqual((drive_map['device'], drive_map['disk']), ('loopdev0', expected[name]['device']))
                self.assertEqual(result['report']['device'], 'loopdev0')
            else:
                self.assertEqual((drive_map['device'], drive_map['disk']), ('disk.img', None))
        for name, host in fleet.hosts.items():
            self.assertTrue(read(host['disk']) == host['pristine'], '%s: disk changed' % name)

    def test_programs_found_on_path(self):
        """Without program paths the module takes the first ospick and
        ospick-inspect on PATH, then in /usr/sbin and /usr/local/sbin (inside
        nsrun /usr/sbin holds only the stand-in)."""
        log = os.path.join(self.root, 'starts.log')
        wrappers = recording_wrappers(os.path.join(self.root, 'on-path'), log)
        empty = os.path.join(self.root, 'empty')
        os.mkdir(empty)
        fleet = Fleet(self.root, 'fleet')
        onpath = fleet.add('onpath', [], dict(entry=2),
                           variables=dict(module_environment=dict(PATH=empty + ':' + wrappers + ':/usr/bin:/bin')))
        fleet.add('nowhere', [], dict(entry=2), variables=dict(module_environment=dict(PATH=empty + ':/usr/bin:/bin')))
        fleet.add('notabsolute', [], dict(entry=2),
                  variables=dict(ospick_program='on-path/ospick', ospick_inspect_program=INSPECT))
        inventory = fleet.inventory(None, None)
        record = new_record(self.root, 'record')
        done = self.play(record, inventory, 'next-boot.yml')
        self.assertEqual((done.stats['onpath']['changed'], done.stats['onpath']['failed']), (1, 0),
                         done.results['onpath'])
        self.assertEqual(sorted(set(read(log).decode().splitlines())),
                         ['ospick %s' % onpath['dir'], 'ospick-inspect %s' % onpath['dir']])
        self.assertIn("ospick_path must be an absolute path, not 'on-path/ospick'",
                      done.results['notabsolute'].get('msg', ''))
        if any(os.path.exists(os.path.join('/usr/local/sbin', name)) for name in ('ospick', 'ospick-inspect')):
            self.skipTest('ospick is installed in /usr/local/sbin')
        self.assertEqual(done.results['nowhere'].get('msg'),
                         'ospick-inspect is not on PATH, nor in /usr/sbin or /usr/local/sbin; give ospick_inspect_path')

    def test_example_play(self):
        """The example play on a lab whose first batches are broken hosts:
        the preview covers the whole lab, the real run sets every sound
        host and restarts each one whose selection is the one asked for
        (stored now or before), never a host that failed, and a batch whose
        restarts fail stops the play. Its restart step is the test's
        stand-in, and --list-tasks shows that no reboot is left in it."""
        fleet = Fleet(self.root, 'lab')
        self.addCleanup(fleet.close)
        argument = b'Exam/ims=exam'
        for kind in BROKEN:
            fleet.add_broken(kind)
        layouts = [layout for layout, _ in LAYOUTS if layout != ['--parm', '41']]
        for index in range(30):
            loop = 'read-write' if index >= 28 else None
            fleet.add('lab%02d' % (index + 1), layouts[index % len(layouts)], None, argument, loop=loop)
        self.references(fleet)
        broken = [kind[0] for kind in BROKEN]
        sound = [name for name in fleet.hosts if name not in broken]
        # Stored by an earlier run: these still need the restart.
        stored_before = [sound[0], sound[9], sound[-3]]
        for name in stored_before:
            with open(fleet.hosts[name]['disk'], 'wb') as f:
                f.write(fleet.hosts[name]['reference'])
            fleet.hosts[name]['pristine'] = fleet.hosts[name]['reference']
        for host in fleet.hosts.values():
            host['variables']['ospick_dir'] = host['dir']
        inventory = fleet.inventory(None, None, group='lab')
        environment = dict(self.environment, PATH=os.path.dirname(INSPECT) + ':/usr/bin:/bin')
        play = os.path.join(EXAMPLES, 'lab-next-boot.yml')
        standin = os.path.join(PLAYS, 'restart-standin.yml')
        record = new_record(self.root, 'record')

        def extra(restarts, **more):
            path = os.path.join(self.root, 'vars-%s.json' % os.path.basename(restarts))
            os.makedirs(restarts, exist_ok=True)
            with open(path, 'w') as f:
                json.dump(dict(lab_entry='Exam', lab_ims='exam', lab_restart_tasks=standin, restart_record=restarts,
                               **more), f)
            return '@' + path

        def run_play(restarts, *options, **more):
            done = playbook(record, environment, inventory, play, '-e', extra(restarts, **more), *options)
            assert_standin_never_called(self, record)
            return done

        # The play the test runs holds no reboot; without the stand-in it would.
        listed = run([NSRUN, '--standin', record, '--', 'ansible-playbook', '--list-tasks', '-i', inventory, play,
                      '-e', extra(os.path.join(self.root, 'listed'))], env=environment)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(b'Record the restart (a stand-in, nothing restarts)', listed.stdout)
        self.assertNotIn(b'reboot', listed.stdout.lower(), listed.stdout.decode())
        default = run([NSRUN, '--standin', record, '--', 'ansible-playbook', '--list-tasks', '-i', inventory, play],
                      env=environment)
        self.assertIn(b'Restart with ansible.builtin.reboot', default.stdout, default.stdout.decode())
        assert_standin_never_called(self, record)

        def assert_failed_alone(done, when):
            # The report names each with why its disk is as it was.
            for name in broken:
                self.assertEqual((done.stats[name]['failed'], done.stats[name]['ignored']), (1, 1), '%s: %s' % (when, name))
                self.assertEqual(done.results[name].get('msg'),
                                 'not set (its disk is as it was): ' + fleet.hosts[name]['message'], '%s: %s' % (when, name))
            for name in sound:
                self.assertEqual(done.stats[name]['failed'], 0, '%s: %s %r' % (when, name, done.results[name]))

        def batches(done):
            return done.output.count('PLAY [Start the lab in the chosen system]')

        # The preview: the whole lab at once; nothing written, nothing restarted.
        preview_restarts = os.path.join(self.root, 'restarts-preview')
        preview = run_play(preview_restarts, '--check', '--diff')
        self.assertEqual(preview.status, 2)
        self.assertEqual(batches(preview), 1)
        assert_failed_alone(preview, 'preview')
        self.assertEqual(sorted(name for name in sound if preview.stats[name]['changed']),
                         sorted(set(sound) - set(stored_before)))
        self.assertEqual(os.listdir(preview_restarts), [])
        for name in sound:
            self.assertEqual(preview.results[name].get('msg'), 'set: Exam/ims=exam is stored already'
                             if name in stored_before else 'would be set: Exam/ims=exam', name)
        self.assert_disks(fleet, 'pristine', 'preview')

        # The real run: every batch; each sound host set and restarted.
        restarts = os.path.join(self.root, 'restarts')
        done = run_play(restarts)
        self.assertEqual(done.status, 2)
        self.assertEqual(batches(done), 7, "batches of 1, 5 and then 8 of the 41 hosts")
        self.assertIn("PLAY [Report every machine's next boot]", done.output)
        assert_failed_alone(done, 'real run')
        for name in sound:
            self.assertEqual(done.results[name].get('msg'), 'set: Exam/ims=exam is stored; restarted', name)
        self.assertEqual(sorted(os.listdir(restarts)), sorted(sound), 'the hosts restarted')
        self.assert_disks(fleet, 'reference', 'real run')

        # Restarts that fail in more than a fifth of a batch stop the play
        # there. The third batch holds the last five broken hosts, whose
        # failures do not count, and three sound ones, two of them failing.
        third = list(fleet.hosts)[6:14]
        failing = [name for name in third if name in sound][:2]
        stopped_restarts = os.path.join(self.root, 'restarts-stopped')
        stopped = run_play(stopped_restarts, restart_failing=failing)
        self.assertEqual(stopped.status, 2)
        self.assertEqual(batches(stopped), 3)
        self.assertIn('The play stops: 2 of the 8 machines of this batch were lost (%s), more than 20%%; the later '
                      'batches are left alone.' % ', '.join(failing), stopped.output)
        # The report still names every machine.
        for name in failing:
            self.assertEqual(stopped.results[name].get('msg'),
                             'set, but the restart failed: the stand-in restart fails here on purpose', name)
        for name in list(fleet.hosts)[14:]:
            self.assertEqual(stopped.results[name].get('msg'),
                             "not set (its disk is as it was): the play stopped before this machine's batch", name)
        # All already stored: restarted all the same, up to the stop.
        self.assertEqual(sorted(os.listdir(stopped_restarts)), sorted(name for name in third if name in sound))
        # The stand-in's record is their one change: next_boot changed nothing.
        self.assertEqual({name: stopped.stats[name]['changed'] for name in third if name in sound},
                         {name: 1 for name in third if name in sound})
        self.assert_disks(fleet, 'reference', 'stopped run')

    def test_setup_role(self):
        """The role ospick.boot.setup with the disk given by a variable, on
        image files and a loop device named by stable-looking links, over a
        directory set up wrongly before; check mode fails the same hosts as
        the real run and writes nothing; a second run changes nothing. The
        scan path takes the scan's report from a stand-in inspector."""
        fleet = Fleet(self.root, 'setup')
        self.addCleanup(fleet.close)
        by_id = os.path.join(self.root, 'by-id')
        os.mkdir(by_id)

        def stable_name(name, target):
            path = os.path.join(by_id, 'ata-TEST_DISK_' + name)
            os.symlink(target, path)
            return path

        def host(name, link='bootdisk', loop=None, scan=None, **variables):
            made = fleet.add(name, [], None, with_map=False, loop=loop)
            target = fleet.loops[-1].path if loop else made['disk']
            made.update(setup_dir=os.path.join(made['dir'], 'bootpick'), link=link,
                        stable=stable_name(name, target))
            inspector = INSPECT
            if scan is not None:
                fixture = os.path.join(made['dir'], 'scan.json')
                with open(fixture, 'w') as f:
                    json.dump(dict(disks=[scanned(disk, made['stable']) for disk in scan[0]]), f)
                inspector = os.path.join(made['dir'], 'scanning-inspector')
                with open(inspector, 'w') as f:
                    f.write('#!/bin/sh\nif [ "$1" = --scan ]; then cat %s; exit %d; fi\nexec %s "$@"\n'
                            % (fixture, scan[1], INSPECT))
                os.chmod(inspector, 0o755)
            made['variables'].update(ospick_setup_dir=made['setup_dir'], ospick_setup_link=link,
                                     ospick_setup_inspect_path=inspector,
                                     ospick_setup_disk='' if scan is not None else made['stable'], **variables)
            return made

        # Disks as the scan reports them, the keys the role reads among
        # others; 'stable' stands for the host's own stable-looking link.
        def scanned(disk, stable):
            by_id = [stable if path == 'stable' else path for path in disk['by_id']]
            line = None
            if disk['outcome'] == 'found':
                line = dict(line='80=bootdisk', link=dict(name='bootdisk', target=by_id[0]), stable=True,
                            commands=["[ -L bootdisk ] || [ ! -e bootdisk ] && ln -sfn %s bootdisk && "
                                      "printf '80=bootdisk\\n' > drvmap.inf" % by_id[0]])
            return dict(disk, device='/dev/' + disk['name'], by_id=by_id, drive_map_line=line)

        found = dict(name='sdz', size=65536, model='TEST', by_id=['stable', '/dev/disk/by-id/wwn-0x5000'],
                     outcome='found')
        other = dict(name='sdy', size=65536, by_id=[], outcome='not_found_embr')
        host('file1')
        host('file2', link='disk0001')
        host('loop1', loop='read-write')
        replace = host('replace')
        os.mkdir(replace['setup_dir'])
        with open(os.path.join(replace['setup_dir'], 'drvmap.inf'), 'w') as f:
            f.write('80=/dev/sdz\n')
        os.symlink('/nonexistent', os.path.join(replace['setup_dir'], 'bootdisk'))
        host('scanone', scan=([other, found], 0))
        missing = host('missing')
        os.remove(missing['stable'])
        nodata = host('nodata')
        with open(nodata['disk'], 'wb') as f:
            f.write(bytes(65536))
        nodata['pristine'] = bytes(65536)
        host('shortlink', link='boot')
        host('scantwo', scan=([found, dict(found, name='sdy')], 0))
        host('scannone', scan=([other], 4))
        host('scanpart', scan=([other, dict(other, name='sdx', outcome='not_answering')], 2))
        sound = ['file1', 'file2', 'loop1', 'replace', 'scanone']
        drive = "BIOS drive 0x80 is the disk the firmware boots from; give it in ospick_setup_disk by its stable name"
        expected = {
            'missing': 'ospick_setup_disk %s is not there on missing: give the disk that is BIOS drive 0x80 by its '
                       'stable name (ls -l /dev/disk/by-id)' % missing['stable'],
            'shortlink': '(boot: drvmap.inf gives the path in exactly 8 bytes)',
            'scantwo': "More than one disk (sdz, sdy) holds the boot manager's data on scantwo: " + drive,
            'scannone': "No disk holds the boot manager's data on scannone: " + drive,
            'scanpart': "No disk holds the boot manager's data on scanpart among the disks the scan could read "
                        "(not read: sdx): " + drive,
        }
        real_failures = dict(expected, nodata=(
            'EMBR not found!: bootdisk holds no boot manager data (neither sector 1 nor sector 2 begins with EMBR): '
            'drvmap.inf must name the disk that the boot manager is installed on (%s/drvmap.inf maps drive 0x80 '
            'to bootdisk)' % nodata['setup_dir']))
        check_failures = dict(expected, nodata=(
            "EMBR not found! on %s, which drvmap.inf would map drive 0x80 to (the real run's check says why)"
            % nodata['stable']))
        inventory = fleet.inventory(None, None)
        record = new_record(self.root, 'record')

        def assert_failures(done, failures, when):
            self.assertEqual(sorted(name for name, counts in done.stats.items() if counts['failed']),
                             sorted(failures), when)
            for name, message in failures.items():
                self.assertIn(message, done.results[name].get('msg', ''), '%s: %s' % (when, name))

        def state(made):
            directory = made['setup_dir']
            if not os.path.isdir(directory):
                return None
            return {entry: os.readlink(os.path.join(directory, entry)) if os.path.islink(os.path.join(directory, entry))
                    else read(os.path.join(directory, entry)) for entry in sorted(os.listdir(directory))}

        before = {name: state(made) for name, made in fleet.hosts.items()}
        check = self.play(record, inventory, 'setup.yml', '--check', '--diff')
        self.assertEqual(check.status, 2)
        assert_failures(check, check_failures, 'check mode')
        self.assertEqual({name: state(made) for name, made in fleet.hosts.items()}, before, 'check mode wrote')
        for name in sound:
            self.assertGreater(check.stats[name]['changed'], 0, name)

        first = self.play(record, inventory, 'setup.yml')
        self.assertEqual(first.status, 2)
        assert_failures(first, real_failures, 'first run')
        for name in sound:
            made = fleet.hosts[name]
            with self.subTest(host=name):
                files = state(made)
                self.assertEqual(files['drvmap.inf'], b'80=' + made['link'].encode() + b'\n')
                self.assertEqual(files[made['link']], made['stable'])
        backups = {entry: content for entry, content in state(replace).items()
                   if entry.startswith('drvmap.inf.') and entry.endswith('~')}
        self.assertEqual(list(backups.values()), [b'80=/dev/sdz\n'], 'the map before is kept')

        second = self.play(record, inventory, 'setup.yml', '--diff')
        assert_failures(second, real_failures, 'second run')
        self.assertEqual({name: counts['changed'] for name, counts in second.stats.items()},
                         {name: 0 for name in fleet.hosts})
        again = self.play(record, inventory, 'setup.yml', '--check')
        assert_failures(again, real_failures, 'check mode after')
        self.assertEqual({name: counts['changed'] for name, counts in again.stats.items()},
                         {name: 0 for name in fleet.hosts})
        self.assert_disks(fleet, 'pristine', 'set-up')

    def test_example_play_passes_the_syntax_check(self):
        record = new_record(self.root, 'record')
        done = run([NSRUN, '--standin', record, '--', 'ansible-playbook', '--syntax-check',
                    '-i', os.path.join(EXAMPLES, 'inventory.ini'), os.path.join(EXAMPLES, 'lab-next-boot.yml')],
                   env=self.environment)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors='replace') + done.stderr.decode(errors='replace'))
        self.assertIn(b'playbook: ', done.stdout)
        assert_standin_never_called(self, record)


def programs_for_nobody():
    """Copies of ospick and ospick-inspect in the run's directory, which a
    host without root reaches: OSPICK_BUILD may lie in a directory that
    nobody may not enter (a checkout in /root)."""
    global OSPICK, INSPECT
    directory = os.path.join(WORK, 'programs')
    os.mkdir(directory, 0o755)
    copies = []
    for program in (OSPICK, INSPECT):
        if not os.access(program, os.X_OK):
            return
        copies.append(os.path.join(directory, os.path.basename(program)))
        shutil.copy(program, copies[-1])
    OSPICK, INSPECT = copies


def main():
    global WORK

    def interrupted(signum, frame):
        raise KeyboardInterrupt('signal %d' % signum)

    signal.signal(signal.SIGTERM, interrupted)
    WORK = tempfile.mkdtemp(prefix='ospick-fleet.')
    os.chmod(WORK, 0o711)
    try:
        programs_for_nobody()
        program = unittest.main(exit=False)
        result = program.result
        ok = result.wasSuccessful() and not (in_ci() and result.skipped)
    finally:
        release_immutable()
        shutil.rmtree(WORK, ignore_errors=True)
        if os.path.exists(WORK):
            sys.stderr.write('could not remove %s\n' % WORK)
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
