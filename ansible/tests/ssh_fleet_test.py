#!/usr/bin/python3
"""The ospick.boot collection over SSH, with the network failing under it.

Fifty hosts, each a network namespace of its own on the test's own bridge
(sshfleet.py: no uplink, no route out), each with its sshd inside
tools/nsrun, its own /root (bootpick directory, keys, Ansible's temporary
files), its own disk (a loop device, or an image file on every fifth host)
and views of /sys/block and /dev that hold that disk alone.
ansible-playbook runs inside nsrun in the controller's namespace. Before the
first play the test checks, on every host as a login session sees it, that
/sbin/shutdown and /usr/sbin/shutdown are nsrun's stand-in, that every
other program that can restart is covered and CAP_SYS_BOOT gone, that the
mount and network namespaces are not the machine's nor another host's, that
the host sees its own /root and none of the test's other files, its own disk
alone, and listens on its own address alone; the machine's own listening
sockets are compared before, during and after.

The plays: ping, next_boot_info with scan: true, next_boot in check mode,
for real and again, the setup role, and the example play with its restart
step through each host's stand-in, whose records show which hosts
restarted. Every disk is compared byte for byte with the real ospick
--no-restart on a copy. Then the faults, in one run of the example play:
the sshd of a connection killed while ospick waits to write, and all sshd
of another (which ends the host's nsrun, the module and ospick in it), a host cut
off after its write (a wrapper around ospick waits after the write), one cut
off before its task, three hosts behind 100 ms +- 50 ms each way
(vde_switch and wirefilter: this kernel has no netem), and a partition of
three of a batch of ten, which stops the play. After it every disk holds
the original or the reference, the report names every host set, not set
(and why) or unknown (and to read it back), and a rerun after healing
converges. Last, the time per host of next_boot against ansible.builtin.ping
in the same runs, forks 1, 10 and 50, reported and not judged.

    ssh_fleet_test.py [unittest options]

OSPICK_BUILD names the build directory (default build/default). Needs root;
skipped without it, and failed under CI=true.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet_test as local  # noqa: E402
import sshfleet  # noqa: E402

PLAYS = os.path.join(HERE, 'fleet')
HOST_CHECK = os.path.join(PLAYS, 'host-check')
EXAMPLE = os.path.join(local.EXAMPLES, 'lab-next-boot.yml')
HOSTS = ['h%02d' % number for number in range(1, 51)]
BOOTPICK = '/root/bootpick'
# Every fifth host's disk is an image file, the others' a loop device.
IMAGE_HOSTS = HOSTS[4::5]
BROKEN_HOSTS = {'h12': 'nomap', 'h13': 'mdt', 'h21': 'readonly'}
LAYOUTS = [layout for layout in local.LAYOUTS if layout[0] != ['--parm', '41']]
REQUESTS = local.WITHOUT_IMS + local.WITH_IMS
LAB_ARGUMENT = b'Exam/ims=exam'
# The example play's batches of the 50: 1, 5, then 10 at a time.
BATCHES = [HOSTS[:1], HOSTS[1:6], HOSTS[6:16], HOSTS[16:26], HOSTS[26:36], HOSTS[36:46], HOSTS[46:]]
# The faults of the faulty run.
KILLED = 'h08'          # the sshd of its connection killed while ospick waits to write
# All its sshd killed (and started again) while ospick waits to write: the
# listener is the command of the host's nsrun, whose PID namespace, the
# module and ospick in it, ends with it.
KILLED_ALL = 'h20'
CUT_AFTER = 'h10'       # cut off once ospick has written
CUT_BEFORE = 'h14'      # cut off before its task
DELAYED = ['h17', 'h18', 'h19']
PARTITIONED = ['h27', 'h28', 'h29']  # 3 of the batch of 10: more than 20%
STANDIN_CALL = b'/sbin/shutdown\0-r\0now\0'
KEEPALIVE = '-o ServerAliveInterval=5 -o ServerAliveCountMax=3'
WRAPPER = '''#!/bin/sh
# ospick with two pauses that the fleet test opens windows with: before the
# write while /root/fault/before exists, after it while /root/fault/after
# does, each until /root/fault/go appears (40 s at most).
fault=/root/fault
wait_go() {{
    : > "$fault/held-$1"
    n=0
    while [ ! -e "$fault/go" ] && [ $n -lt 400 ]; do sleep 0.1; n=$((n + 1)); done
}}
if [ -e "$fault/before" ]; then wait_go before; fi
{ospick} "$@"
status=$?
if [ -e "$fault/after" ]; then wait_go after; fi
exit $status
'''

WORK = None


def read_device(path, size=65536):
    with open(path, 'rb') as f:
        return f.read(size)


def write_device(path, data):
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


class SshFleetTest(unittest.TestCase):
    maxDiff = None
    fleet = None

    @classmethod
    def setUpClass(cls):
        local.require_root()
        for program in (local.OSPICK, local.INSPECT, local.MKIMAGE):
            if not os.access(program, os.X_OK):
                raise AssertionError('%s is missing: build with cmake --workflow --preset default' % program)
        for tool in ('nft', 'vde_switch', 'wirefilter', 'ssh', 'ssh-keygen', 'nsenter', 'ip', 'ss', 'setpriv'):
            if shutil.which(tool, path='/usr/sbin:/usr/bin:/sbin:/bin') is None:
                raise AssertionError('%s is missing: run tools/setup-machine' % tool)
        cls.root = tempfile.mkdtemp(prefix='fleet.', dir=WORK)
        cls.started = time.monotonic()
        cls.loops = []
        cls.timings = []
        try:
            cls._make_hosts()
            cls.fleet.start()
            cls.timings.append(('start 50 hosts', time.monotonic() - cls.started))
            cls._references()
            cls._environment()
            cls._check_safety()
        except BaseException:
            cls._close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._close()
        left = cls.fleet.leftovers() if cls.fleet else []
        listening = cls._new_listeners()
        sys.stderr.write('\nssh fleet: %s\n' % ', '.join('%s %.1f s' % item for item in cls.timings))
        if left or listening:
            raise AssertionError('the fleet left %r; listening outside its namespaces: %r' % (left, listening))

    @classmethod
    def _close(cls):
        if cls.fleet is not None:
            cls.fleet.close()
        for loop in cls.loops:
            loop.close()

    # ------------------------------------------------------------ the hosts

    @classmethod
    def _make_hosts(cls):
        cls.plan = {}
        work = os.path.join(cls.root, 'work')
        os.mkdir(work)
        os.chmod(work, 0o711)
        fleet = cls.fleet = sshfleet.Fleet(work, HOSTS, removed_when_killed=WORK, hidden=WORK)
        disks_dir = os.path.join(cls.root, 'disks')
        os.mkdir(disks_dir)
        programs = os.path.join(work, 'programs')
        os.mkdir(programs)
        for program in (local.OSPICK, local.INSPECT):
            shutil.copy(program, programs)
        for index, name in enumerate(HOSTS):
            host = fleet.hosts[name]
            kind = BROKEN_HOSTS.get(name)
            broken = next((entry for entry in local.BROKEN if entry[0] == kind), None)
            how = dict(broken[2]) if broken else {}
            layout = how.pop('layout', None) or LAYOUTS[index % len(LAYOUTS)][0]
            options, argument, after_line = REQUESTS[index % len(REQUESTS)]
            image = name in IMAGE_HOSTS
            path = os.path.join(host.bootpick, 'disk.img') if image else os.path.join(disks_dir, name + '.img')
            made = local.run([local.MKIMAGE, path, '--size', '65536'] + list(layout))
            if made.returncode != 0:
                raise AssertionError('mkimage %s: %s' % (layout, made.stderr))
            device = path
            if not image:
                loop = local.LoopDevice(path, read_only=how.get('loop') == 'read-only')
                cls.loops.append(loop)
                device = loop.path
                host.disk = os.path.basename(loop.path)
                os.symlink(loop.path, os.path.join(host.bootpick, 'loopdev0'))
            if how.get('with_map', True):
                with open(os.path.join(host.bootpick, 'drvmap.inf'), 'w') as f:
                    f.write('80=disk.img\n' if image else '80=loopdev0\n')
            # Links to one copy of each program in the run's directory: the
            # build may lie below /root, which each host has of its own.
            for program in ('ospick', 'ospick-inspect'):
                os.link(os.path.join(programs, program), os.path.join(host.programs, program))
            cls.plan[name] = dict(device=device, request=options, argument=None if broken else argument,
                                  after_line=after_line, pristine=read_device(device), image=image,
                                  message=broken[4].format(dir=BOOTPICK).replace(
                                      'disk.img', 'disk.img' if image else 'loopdev0') if broken else None,
                                  status=broken[5] if broken else None,
                                  selector=read_device(device)[LAYOUTS[index % len(LAYOUTS)][1]])
        for name in (KILLED, KILLED_ALL, CUT_AFTER):
            host = fleet.hosts[name]
            os.rename(os.path.join(host.programs, 'ospick'), os.path.join(host.programs, 'ospick.real'))
            with open(os.path.join(host.programs, 'ospick'), 'w') as f:
                f.write(WRAPPER.format(ospick='/usr/local/sbin/ospick.real'))
            os.chmod(os.path.join(host.programs, 'ospick'), 0o755)
            os.mkdir(os.path.join(host.root, 'fault'))

    @classmethod
    def _references(cls):
        """Each sound host's disk as the real ospick --no-restart leaves a
        copy of it, for its own request and for the example play's."""
        jobs = []
        for name, plan in cls.plan.items():
            if plan['argument'] is None:
                continue
            for which, argument in (('reference', plan['argument']), ('lab_reference', LAB_ARGUMENT)):
                directory = os.path.join(cls.root, 'reference', which, name)
                os.makedirs(directory)
                with open(os.path.join(directory, 'disk.img'), 'wb') as f:
                    f.write(plan['pristine'])
                with open(os.path.join(directory, 'drvmap.inf'), 'w') as f:
                    f.write('80=disk.img\n')
                jobs.append((name, which, directory, argument))
        record = local.new_record(cls.root, 'reference-record')
        outcomes = local.nsrun_jobs(record, [(directory, argument) for _, _, directory, argument in jobs])
        if os.path.exists(os.path.join(record, 'args')):
            raise AssertionError('the reference runs called the stand-in')
        for (name, which, directory, argument), (status, output) in zip(jobs, outcomes):
            if (status, output) != (0, local.STORED):
                raise AssertionError('reference run of ospick %r for %s: %d %r' % (argument, name, status, output))
            cls.plan[name][which] = local.read(os.path.join(directory, 'disk.img'))

    @classmethod
    def _environment(cls):
        fleet = cls.fleet
        home = os.path.join(cls.root, 'home')
        os.mkdir(home)
        cls.config = os.path.join(cls.root, 'ansible.cfg')
        with open(cls.config, 'w') as f:
            f.write('[defaults]\n'
                    'collections_path = %s\n'
                    'forks = 50\n'
                    'stdout_callback = default\n'
                    'callbacks_enabled = ansible.builtin.tree\n'
                    'retry_files_enabled = false\n'
                    'local_tmp = %s\n'
                    'nocolor = true\n'
                    '# ssh\'s ConnectTimeout: a host cut off is unreachable after 5 s.\n'
                    'timeout = 5\n'
                    '[ssh_connection]\n'
                    'ssh_args = -F %s -o ControlMaster=auto -o ControlPersist=60s\n'
                    'control_path_dir = %s\n'
                    'control_path = %%(directory)s/%%%%h\n'
                    % (local.COLLECTIONS, os.path.join(cls.root, 'ansible-local'), fleet.ssh_config,
                       fleet.control_dir))
        cls.environment = {'PATH': '/usr/bin:/bin', 'HOME': home, 'LANG': 'C.UTF-8', 'ANSIBLE_CONFIG': cls.config}
        cls.inventory = cls.write_inventory('inventory.json', HOSTS)

    @classmethod
    def write_inventory(cls, file_name, names, **group_variables):
        hosts = {}
        for name in names:
            plan = cls.plan[name]
            hosts[name] = dict(ansible_host=cls.fleet.hosts[name].address, host_dir=BOOTPICK, ospick_dir=BOOTPICK,
                               request=plan['request'])
        variables = dict(ansible_user='root', ansible_python_interpreter='/usr/bin/python3',
                         ansible_ssh_common_args=KEEPALIVE, ansible_pipelining=True,
                         ospick_program='/usr/local/sbin/ospick',
                         ospick_inspect_program='/usr/local/sbin/ospick-inspect')
        variables.update(group_variables)
        path = os.path.join(cls.root, file_name)
        with open(path, 'w') as f:
            json.dump(dict(all=dict(vars=variables, children=dict(lab=dict(hosts=hosts)))), f, indent=1)
        return path

    # ----------------------------------------------------------- the safety

    @classmethod
    def _ssh(cls, name, command, stdin=None, timeout=30):
        fleet = cls.fleet
        return subprocess.run(fleet.controller_command(['ssh', '-F', fleet.ssh_config, '-o', 'ControlMaster=no',
                                                        fleet.hosts[name].address, command]),
                              input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    @classmethod
    def _check_safety(cls):
        fleet = cls.fleet
        problems = []
        # The network: the controller's namespace holds its bridge and the
        # hosts' links alone, every route in 10.77.0.0/16, none out.
        ctl = fleet.controller_netns
        links = json.loads(sshfleet.run(['ip', '-n', ctl, '-j', 'link']).stdout)
        strange = [link['ifname'] for link in links if not (link['ifname'] in ('lo', 'br0') or
                                                              (link['ifname'][:1] == 'v' and link['ifname'][1:].isdigit()))]
        if strange:
            problems.append('the controller namespace has links %r' % strange)

        def routes(netns, devices):
            for route in json.loads(sshfleet.run(['ip', '-n', netns, '-j', 'route', 'show', 'table', 'all']).stdout):
                destination = route.get('dst', '')
                if destination == 'default' or route.get('dev') not in devices or route.get('gateway'):
                    problems.append('%s: route %r' % (netns, route))
                elif route.get('table') != 'local' and not destination.startswith('10.77.'):
                    problems.append('%s: route %r outside 10.77.0.0/16' % (netns, route))

        routes(ctl, ('lo', 'br0'))
        for host in fleet.hosts.values():
            links = sorted(link['ifname'] for link in json.loads(
                sshfleet.run(['ip', '-n', host.netns, '-j', 'link']).stdout))
            if links != ['eth0', 'lo']:
                problems.append('%s has links %r' % (host.name, links))
            routes(host.netns, ('lo', 'eth0'))
        # The machine's own listening sockets: no sshd of the fleet's.
        new = cls._new_listeners()
        if new:
            problems.append('new listening sockets on the machine: %r' % new)

        # Each host as a login session sees it.
        machine = {path: (sshfleet.machine_file_id(path), sshfleet.sha256(path) if os.path.isfile(path) else None)
                   for directory in sshfleet.PROGRAM_DIRECTORIES for path in
                   [os.path.join(directory, program) for program in sshfleet.RESTART_PROGRAMS]
                   if os.path.exists(path)}
        machine_root = sshfleet.machine_file_id('/root')
        own = {os.readlink('/proc/self/ns/mnt'), os.readlink('/proc/self/ns/net')}
        for link in ('/proc/1/ns/mnt', '/proc/1/ns/net'):
            try:
                own.add(os.readlink(link))
            except OSError:
                pass  # not readable here
        with open(HOST_CHECK, 'rb') as f:
            script = f.read()
        paths = sorted(set(machine) | {'/sbin/shutdown', '/usr/sbin/shutdown'})
        command = 'sh -s -- %s %s' % (fleet.hidden, ' '.join(paths))
        # Of the hidden directory, a host sees the way to its own record.
        record_way = [os.path.relpath(fleet.work, fleet.hidden).split(os.sep)[0]]
        reports = {}

        def check(name):
            done = cls._ssh(name, command, stdin=script)
            reports[name] = (done.returncode, done.stdout.decode(), done.stderr.decode())

        threads = [threading.Thread(target=check, args=(name,)) for name in HOSTS]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        namespaces = {}
        for name in HOSTS:
            status, out, err = reports[name]
            host = fleet.hosts[name]
            if status != 0:
                problems.append('%s: the check did not run: %s' % (name, err))
                continue
            lines = {}
            for line in out.splitlines():
                words = line.split(' ')
                lines.setdefault(words[0], []).append([word for word in words[1:] if word])
            standin = sshfleet.sha256(os.path.join(host.record, 'standin'))
            mnt, net = lines['ns'][0]
            for namespace in (mnt, net):
                if namespace in own or namespace in namespaces:
                    problems.append('%s: namespace %s is the machine\'s or %s\'s' % (
                        name, namespace, namespaces.get(namespace, 'the test')))
                namespaces[namespace] = name
            if int(lines['capabilities'][0][0], 16) & (1 << sshfleet.CAP_SYS_BOOT):
                problems.append('%s: CAP_SYS_BOOT is in the bounding set' % name)
            if lines['root'][0] == [machine_root, name] or lines['root'][0][1:] != [name]:
                problems.append('%s: /root is %r, not its own' % (name, lines['root'][0]))
            if lines['work'][0] != record_way:
                problems.append('%s: sees %r of the test\'s directory' % (name, lines['work'][0]))
            want = [host.disk] if host.disk else []
            if lines['block'][0] != want or lines['devices'][0] != want:
                problems.append('%s: /sys/block %r, block devices %r; not %r' % (
                    name, lines['block'][0], lines['devices'][0], want))
            if lines['run'][0]:
                problems.append('%s: sees %r' % (name, lines['run'][0]))
            if lines['listen'][0] != ['%s:22' % host.address]:
                problems.append('%s: listens on %r' % (name, lines['listen'][0]))
            for words in lines['program']:
                path = words[0]
                if words[1:] == ['absent']:
                    if path.endswith('/shutdown'):
                        problems.append('%s: %s is absent, not the stand-in' % (name, path))
                    continue
                identity, digest = words[1], words[2]
                if path.endswith('/shutdown') and digest != standin:
                    problems.append('%s: %s is not nsrun\'s stand-in' % (name, path))
                # Covered: another file than the machine's, with other bytes
                # (nsrun's stand-in, the recorder, or a cover of nsrun's own).
                own_identity, own_digest = machine.get(path, (None, None))
                if identity == own_identity or digest == own_digest:
                    problems.append('%s: %s (%s) is the machine\'s own' % (name, path, words[3]))
        if problems:
            raise AssertionError('the fleet is not safe to play on:\n  ' + '\n  '.join(problems[:30]))
        cls.timings.append(('safety checks', time.monotonic() - cls.started))

    @classmethod
    def _new_listeners(cls):
        if cls.fleet is None:
            return []
        now = sshfleet.listening_sockets() - cls.fleet.listening_before
        return sorted(entry for entry in now if 'sshd' in entry[2] or entry[1].endswith(':22'))

    # ------------------------------------------------------------- helpers

    def setUp(self):
        self.record = local.new_record(tempfile.mkdtemp(prefix='run.', dir=self.root), 'record')
        self.test_started = time.monotonic()

    def tearDown(self):
        self.timings.append((self.id().rsplit('.', 1)[-1], time.monotonic() - self.test_started))

    def play(self, play, *options, inventory=None):
        done = local.playbook(self.record, self.environment, inventory or self.inventory, play, *options,
                              enter=self.fleet.controller_command([]))
        # ansible-playbook's nsrun ends its ControlPersist masters with it.
        self.fleet.remove_stale_sockets()
        local.assert_standin_never_called(self, self.record)
        return done

    def restore(self):
        for plan in self.plan.values():
            if read_device(plan['device']) != plan['pristine']:
                write_device(plan['device'], plan['pristine'])
        for host in self.fleet.hosts.values():
            for name in ('args', 'env', 'fds', 'sigign', 'image', 'restart-programs'):
                if os.path.exists(os.path.join(host.record, name)):
                    os.remove(os.path.join(host.record, name))

    def assert_disks(self, expected, when):
        """EXPECTED: host -> 'pristine', 'reference' or 'lab_reference'."""
        wrong = []
        for name, which in sorted(expected.items()):
            plan = self.plan[name]
            if read_device(plan['device']) != plan[which if which in plan else 'pristine']:
                wrong.append('%s (not %s)' % (name, which))
        self.assertEqual(wrong, [], '%s: disks not as expected' % when)

    def restarted(self):
        """The hosts whose /sbin/shutdown stand-in was called, each with
        exactly -r now; no recorder was called anywhere."""
        called = []
        for name, host in self.fleet.hosts.items():
            args = os.path.join(host.record, 'args')
            self.assertFalse(os.path.exists(os.path.join(host.record, 'restart-programs')), name)
            if os.path.exists(args):
                self.assertEqual(local.read(args), STANDIN_CALL, name)
                called.append(name)
        return sorted(called)

    # --------------------------------------------------------------- plays

    def test_1_plays(self):
        """ping, the scan of every host's own disks, next_boot in check
        mode, for real and again: every disk as the real ospick leaves a
        copy of it, the broken hosts failed with ospick's message, the
        reason and the fix."""
        self.restore()
        sound = sorted(name for name, plan in self.plan.items() if plan['argument'] is not None)
        broken = sorted(BROKEN_HOSTS)
        ping = self.play('ping.yml')
        self.timings.append(('ping', ping.seconds))
        self.assertEqual(ping.status, 0, ping.output[-2000:])
        self.assertEqual(sorted(name for name, counts in ping.stats.items() if counts['ok'] == 1), HOSTS)

        scan = self.play('scan.yml', '--check')
        self.timings.append(('scan', scan.seconds))
        self.assertEqual(scan.status, 0, scan.output[-2000:])
        for name in HOSTS:
            result, host = scan.results[name], self.fleet.hosts[name]
            with self.subTest(host=name):
                disks = [disk['name'] for disk in result['scan']['disks']]
                self.assertEqual(disks, [host.disk] if host.disk else [])
                self.assertEqual(result['scan']['exit_status'], 0 if host.disk and name not in ('h13',) else 4)
                self.assertEqual(result['scan']['drive_map']['disk'], host.disk if name != 'h12' else None)

        check = self.play('next-boot.yml', '--check', '--diff')
        self.timings.append(('check mode', check.seconds))
        self.assertEqual(check.status, 2)
        self.assert_failures(check, 'check mode')
        self.assertEqual(sorted(name for name in check.stats if check.stats[name]['changed']), sound)
        self.assert_disks({name: 'pristine' for name in HOSTS}, 'check mode')
        for name in sound:
            self.assertEqual(check.results[name]['state'], 'not_set', name)
            selector = self.plan[name]['selector']
            self.assertIn('-selection: entry number %d (selector byte 0x%02X)\n' % (selector, selector),
                          check.diffs.get(name, '') + '\n', name)
            self.assertIn('+' + self.plan[name]['after_line'] + '\n', check.diffs.get(name, '') + '\n', name)

        first = self.play('next-boot.yml')
        self.timings.append(('first run', first.seconds))
        self.assertEqual(first.status, 2)
        self.assert_failures(first, 'first run')
        self.assertEqual(sorted(name for name in first.stats if first.stats[name]['changed']), sound)
        for name in sound:
            self.assertEqual((first.results[name]['state'], first.results[name]['after']),
                             ('set', check.results[name]['after']), name)
        self.assert_disks(dict({name: 'reference' for name in sound}, **{name: 'pristine' for name in broken}),
                          'first run')

        second = self.play('next-boot.yml')
        self.timings.append(('second run', second.seconds))
        self.assertEqual(second.status, 2)
        self.assert_failures(second, 'second run')
        self.assertEqual({name: counts['changed'] for name, counts in second.stats.items()},
                         {name: 0 for name in HOSTS})
        self.assertEqual([name for name in sound if second.results[name]['state'] != 'set'], [])
        self.assert_disks(dict({name: 'reference' for name in sound}, **{name: 'pristine' for name in broken}),
                          'second run')
        self.assertEqual(self.restarted(), [])

    def assert_failures(self, done, when):
        self.assertEqual(sorted(name for name, counts in done.stats.items() if counts['failed']),
                         sorted(BROKEN_HOSTS), when)
        for name in BROKEN_HOSTS:
            result = done.results[name]
            self.assertEqual((result.get('msg'), result.get('rc'), result.get('state')),
                             (self.plan[name]['message'], self.plan[name]['status'], 'not_set'), '%s: %s' % (when, name))

    def test_2_setup_role(self):
        """The role over SSH, on twelve hosts: on the loop-device hosts it
        finds the disk with the scan of the host's own view, on the
        image-file hosts it takes the image given; check mode writes
        nothing, the real run makes the directory, the link and the map, a
        second run changes nothing."""
        self.restore()
        names = [name for name in HOSTS if name not in BROKEN_HOSTS][:12]
        inventory = self.write_inventory('setup-inventory.json', names, ospick_setup_dir='/root/setup')
        with open(inventory) as f:
            data = json.load(f)
        for name in names:
            host = data['all']['children']['lab']['hosts'][name]
            host['ospick_setup_disk'] = os.path.join(BOOTPICK, 'disk.img') if self.plan[name]['image'] else ''
        with open(inventory, 'w') as f:
            json.dump(data, f)
        check = self.play('setup.yml', '--check', inventory=inventory)
        self.assertEqual(check.status, 0, check.output[-3000:])
        for name in names:
            self.assertFalse(os.path.exists(os.path.join(self.fleet.hosts[name].root, 'setup')), name)
        first = self.play('setup.yml', inventory=inventory)
        self.timings.append(('setup role', first.seconds))
        self.assertEqual(first.status, 0, first.output[-3000:])
        for name in names:
            setup = os.path.join(self.fleet.hosts[name].root, 'setup')
            with self.subTest(host=name):
                self.assertEqual(local.read(os.path.join(setup, 'drvmap.inf')), b'80=bootdisk\n')
                self.assertEqual(os.readlink(os.path.join(setup, 'bootdisk')),
                                 os.path.join(BOOTPICK, 'disk.img') if self.plan[name]['image']
                                 else '/dev/' + self.fleet.hosts[name].disk)
        second = self.play('setup.yml', inventory=inventory)
        self.assertEqual({name: counts['changed'] for name, counts in second.stats.items()},
                         {name: 0 for name in names})
        self.assert_disks({name: 'pristine' for name in HOSTS}, 'set-up')

    # -------------------------------------------------------------- faults

    def lab_play(self, *options, extra=None):
        variables = dict(lab_entry='Exam', lab_ims='exam',
                         lab_restart_tasks=os.path.join(PLAYS, 'restart-ssh-standin.yml'))
        variables.update(extra or {})
        path = os.path.join(os.path.dirname(self.record), 'vars.json')
        with open(path, 'w') as f:
            json.dump(variables, f)
        return self.play(EXAMPLE, '-e', '@' + path, *options)

    def report(self, done):
        """Each host's line of the last play's report."""
        return {name: done.results[name].get('msg') for name in HOSTS}

    def test_3_example_play_with_faults(self):
        self.restore()
        sound = [name for name in HOSTS if name not in BROKEN_HOSTS]
        listed = local.run(self.fleet.controller_command(
            [local.NSRUN, '--standin', self.record, '--', 'ansible-playbook', '--list-tasks', '-i', self.inventory,
             EXAMPLE, '-e', 'lab_restart_tasks=' + os.path.join(PLAYS, 'restart-ssh-standin.yml')]),
            env=self.environment)
        self.assertIn(b"Restart through the host's /sbin/shutdown (a stand-in)", listed.stdout, listed.stderr)
        self.assertNotIn(b'reboot', listed.stdout.lower())

        preview = self.lab_play('--check', '--diff')
        self.timings.append(('example play, preview', preview.seconds))
        self.assertEqual(preview.status, 2)
        expected = {name: 'would be set: Exam/ims=exam' for name in sound}
        expected.update({name: 'not set (its disk is as it was): ' + self.plan[name]['message']
                         for name in BROKEN_HOSTS})
        self.assertEqual(self.report(preview), expected)
        self.assert_disks({name: 'pristine' for name in HOSTS}, 'preview')
        self.assertEqual(self.restarted(), [])

        # The faulty run.
        fleet = self.fleet
        for name in DELAYED:
            fleet.delay(name)
        plain = self.connect_time(HOSTS[0])
        delays = [self.connect_time(name) for name in DELAYED]
        self.timings.append(('connect, plain host', plain))
        self.timings.append(('connect, delayed hosts (median)', statistics.median(delays)))
        self.assertTrue(all(delay >= 0.05 for delay in delays), 'the delay is not there: %r' % delays)
        for name in [CUT_BEFORE] + PARTITIONED:
            fleet.hosts[name].cut()
        for name in (KILLED, KILLED_ALL):
            open(os.path.join(fleet.hosts[name].root, 'fault', 'before'), 'w').close()
        open(os.path.join(fleet.hosts[CUT_AFTER].root, 'fault', 'after'), 'w').close()
        events = []
        stop = threading.Event()
        watcher = threading.Thread(target=self.watch_faults, args=(stop, events))
        watcher.start()
        try:
            faulty = self.lab_play()
        finally:
            stop.set()
            watcher.join()
        self.timings.append(('example play, faults', faulty.seconds))
        self.assertEqual(sorted(event[0] for event in events),
                         ['all sshd killed', 'cut after the write', 'sshd killed'], events)
        self.assertEqual(faulty.status, 2)
        started = [name for batch in BATCHES[:5] for name in batch]
        lost = [CUT_AFTER, CUT_BEFORE] + PARTITIONED
        report = self.report(faulty)
        with open(os.path.join(self.root, 'faulty-run.txt'), 'w') as f:
            f.write(faulty.output)
        sys.stderr.write('\nthe faulty run: the operator saw\n' + self.summary(faulty, lost + [KILLED, KILLED_ALL] + DELAYED))
        for name in HOSTS:
            with self.subTest(host=name):
                line = report[name]
                if name in lost:
                    self.assertRegex(line, r'^unknown \(the connection was lost: [^\n]+\): read it with '
                                           r'ospick\.boot\.next_boot_info once the machine answers, or run the play '
                                           r'again$')
                elif name in BROKEN_HOSTS:
                    self.assertEqual(line, 'not set (its disk is as it was): ' + self.plan[name]['message'])
                elif name == KILLED:
                    self.assertEqual(line, 'set: Exam/ims=exam is stored, as read back after the connection was '
                                           'lost; restarted')
                elif name == KILLED_ALL:
                    self.assertRegex(line, r'^not set \(its disk is as it was\): the connection was lost \([^\n]+\) '
                                           r'before ospick wrote, as read back: run the play again$')
                elif name in started:
                    self.assertEqual(line, 'set: Exam/ims=exam is stored; restarted')
                else:
                    self.assertEqual(line, "not set (its disk is as it was): the play stopped before this "
                                           "machine's batch")
        self.assertIn('The play stops: 3 of the 10 machines of this batch were lost (%s), more than 20%%; the '
                      'later batches are left alone.' % ', '.join(PARTITIONED), faulty.output)
        disks = {name: 'pristine' for name in HOSTS}
        disks.update({name: 'lab_reference' for name in started if name not in BROKEN_HOSTS})
        disks.update({name: 'pristine' for name in [CUT_BEFORE, KILLED_ALL] + PARTITIONED})
        self.assert_disks(disks, 'the faulty run')
        self.assertEqual(self.restarted(), sorted(name for name in started
                                                  if name not in list(BROKEN_HOSTS) + lost + [KILLED_ALL]))
        # The hang is bounded: keepalive and connect timeouts, not TCP's.
        self.assertLess(faulty.seconds, 150)

        # Healed, the rerun converges: every sound host set, the broken ones
        # not set and unchanged.
        for name in [CUT_BEFORE] + PARTITIONED + [CUT_AFTER]:
            fleet.hosts[name].heal()
        for name in DELAYED:
            fleet.undelay(name)
        for name in (KILLED, KILLED_ALL, CUT_AFTER):
            for entry in os.listdir(os.path.join(fleet.hosts[name].root, 'fault')):
                os.remove(os.path.join(fleet.hosts[name].root, 'fault', entry))
        self.restore_records()
        rerun = self.lab_play()
        self.timings.append(('example play, rerun', rerun.seconds))
        self.assertEqual(rerun.status, 2)
        expected = {name: 'set: Exam/ims=exam is stored; restarted' for name in sound}
        expected.update({name: 'not set (its disk is as it was): ' + self.plan[name]['message']
                         for name in BROKEN_HOSTS})
        self.assertEqual(self.report(rerun), expected)
        self.assert_disks(dict({name: 'lab_reference' for name in sound}, **{name: 'pristine' for name in BROKEN_HOSTS}),
                          'the rerun')
        self.assertEqual(self.restarted(), sorted(sound))
        self.assertEqual(sorted(name for name in sound if rerun.stats[name]['changed'] > 1),
                         sorted([CUT_BEFORE, KILLED_ALL] + PARTITIONED + [name for name in HOSTS if name not in started
                                                               and name not in BROKEN_HOSTS]),
                         'stored now; the others found it stored')

    def test_4_next_boot_against_ping(self):
        """The time per host of next_boot (storing a new entry each run)
        against ansible.builtin.ping on the same hosts in the same run, at
        forks 1 (ten hosts), 10 and 50 (every sound host): the median of 5
        runs each, as a ratio. Reported, not judged: absolute times here move
        with the machine's load."""
        self.restore()
        sound = [name for name in HOSTS if name not in BROKEN_HOSTS]
        pipelining = os.environ.get('OSPICK_SSH_FLEET_PIPELINING', '1') != '0'
        figures = []
        entries = iter(range(1000))
        for forks, names in ((1, sound[:10]), (10, sound), (50, sound)):
            inventory = self.write_inventory('bench-%d.json' % forks, names, ansible_pipelining=pipelining)
            ratios, per_host = [], {'ping': [], 'next_boot': []}
            for run in range(5):
                times = os.path.join(os.path.dirname(self.record), 'times-%d-%d.json' % (forks, run))
                environment = dict(self.environment, OSPICK_FLEET_TIMES=times,
                                   ANSIBLE_CALLBACKS_ENABLED='ansible.builtin.tree,fleet_timer')
                done = local.playbook(self.record, environment, inventory, 'bench.yml', '--forks', str(forks),
                                      '-e', json.dumps(dict(bench_entry=201 + next(entries) % 2,
                                                            bench_order='ping first' if run % 2 else 'next_boot first')),
                                      enter=self.fleet.controller_command([]))
                self.fleet.remove_stale_sockets()
                self.assertEqual(done.status, 0, done.output[-2000:])
                self.assertEqual(sorted(name for name in names if done.stats[name]['changed'] != 1), [],
                                 'next_boot stored a new entry on every host')
                with open(times) as f:
                    measured = {name.strip(): seconds for name, seconds in json.load(f)}
                ping, next_boot = measured['timed: ping'], measured['timed: next_boot']
                ratios.append(next_boot / ping)
                per_host['ping'].append(ping / len(names))
                per_host['next_boot'].append(next_boot / len(names))
            figures.append((forks, len(names), statistics.median(per_host['ping']),
                            statistics.median(per_host['next_boot']), statistics.median(ratios)))
        local.assert_standin_never_called(self, self.record)
        text = ''.join('  forks %2d, %2d hosts: ping %5.1f ms, next_boot %5.1f ms a host; next_boot:ping %.2f\n'
                       % (forks, count, ping * 1000, next_boot * 1000, ratio)
                       for forks, count, ping, next_boot, ratio in figures)
        sys.stderr.write('\nnext_boot against ping (pipelining %s, median of 5 runs):\n%s'
                         % ('on' if pipelining else 'off', text))

    def restore_records(self):
        for host in self.fleet.hosts.values():
            for name in ('args', 'env', 'fds', 'sigign', 'image'):
                if os.path.exists(os.path.join(host.record, name)):
                    os.remove(os.path.join(host.record, name))

    def connect_time(self, name):
        """The TCP handshake to the host's sshd, from the controller: one
        round trip."""
        code = ('import socket, time\n'
                'best = 9\n'
                'for _ in range(3):\n'
                '    s = socket.socket(); t = time.monotonic(); s.connect((%r, 22)); best = min(best, time.monotonic() - t)\n'
                '    s.close()\n'
                'print(best)\n' % self.fleet.hosts[name].address)
        done = sshfleet.run(self.fleet.controller_command(['/usr/bin/python3', '-c', code]))
        return float(done.stdout)

    def watch_faults(self, stop, events):
        """The faults that wait for ospick: the sshd of the connection
        killed while ospick waits to write (the host's listening sshd goes
        on), then ospick let go on; the cut once it has written."""
        fleet = self.fleet
        pending = {KILLED: 'held-before', KILLED_ALL: 'held-before', CUT_AFTER: 'held-after'}
        while pending and not stop.wait(0.02):
            for name, marker in list(pending.items()):
                host = fleet.hosts[name]
                if not os.path.exists(os.path.join(host.root, 'fault', marker)):
                    continue
                del pending[name]
                if name == KILLED:
                    killed = host.kill_sshd(connections_only=True)
                    events.append(('sshd killed', name, killed))
                elif name == KILLED_ALL:
                    killed = host.kill_sshd()
                    host.start_sshd()
                    events.append(('all sshd killed', name, killed))
                else:
                    host.cut()
                    events.append(('cut after the write', name))
                open(os.path.join(host.root, 'fault', 'go'), 'w').close()

    def summary(self, done, names):
        """What the operator saw of NAMES: the line of each one's next_boot
        task and its report."""
        lines = []
        task = None
        for line in done.output.splitlines():
            if line.startswith('TASK ['):
                task = line
            elif task and 'Store the next boot' in task:
                for name in names:
                    if '[%s]' % name in line and (line.startswith('fatal') or line.startswith('changed')
                                                  or line.startswith('ok')):
                        lines.append('  %s next_boot: %s' % (name, line[:400]))
        for name in names:
            lines.append('  %s report: %s' % (name, done.results[name].get('msg')))
        return '\n'.join(lines) + '\n'


def main():
    global WORK

    def interrupted(signum, frame):
        raise KeyboardInterrupt('signal %d' % signum)

    signal.signal(signal.SIGTERM, interrupted)
    WORK = tempfile.mkdtemp(prefix='ospick-sshfleet.')
    os.chmod(WORK, 0o711)
    try:
        program = unittest.main(exit=False)
        result = program.result
        ok = result.wasSuccessful() and not (local.in_ci() and result.skipped)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
