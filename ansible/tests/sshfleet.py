"""A fleet of SSH hosts on this machine, for the ospick.boot collection.

Each host is a network namespace on a bridge of the test's own, which lives
in a controller namespace of its own: no uplink, no route out, addresses in
10.77.0.0/16 (checked unused here first). Each host's sshd runs inside
tools/nsrun, in the host's network namespace, made a host by
fleet/host-init: its own /root, /run and /var/log, views of /sys/block and
/dev that hold only its own disk, the test's directory hidden, recorders
over every restart program and no CAP_SYS_BOOT. ansible-playbook runs in the
controller namespace, inside nsrun too.

sshd is never installed here: `apt-get download openssh-server` (with the
sftp server and the libraries that ldd finds missing) is unpacked with
dpkg-deb -x into ${XDG_CACHE_HOME:-~/.cache}/ospick-sshd, once.

Everything the fleet makes is named with PREFIX and the PID of the process
that made it: network namespaces (with the bridge, the links and the tap
devices in them), sshd, vde_switch and wirefilter processes (each known by
the PID its start returned and its /proc/PID/exe), and ssh's ControlPersist
masters (ended with ssh -O exit). A reaper in a session of its own removes
them when the test ends in any way, SIGKILL included, and every start
removes what a fleet of a process no longer running left behind; loop
devices detach themselves once their last descriptor closes.
"""
import contextlib
import fcntl
import glob
import hashlib
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NSRUN = os.path.join(REPO, 'tools', 'nsrun')
HOST_INIT = os.path.join(HERE, 'fleet', 'host-init')
PREFIX = 'ospick-sshfleet-'
NETWORK = ipaddress.ip_network('10.77.0.0/16')
CONTROLLER_ADDRESS = '10.77.0.1'
# What can restart a machine, by name, and where it may lie: the host must
# find each of them absent, nsrun's stand-in or the recorder.
RESTART_PROGRAMS = ('shutdown', 'reboot', 'halt', 'poweroff', 'telinit', 'init', 'systemctl', 'busybox', 'kexec')
PROGRAM_DIRECTORIES = ('/usr/sbin', '/usr/bin', '/usr/local/sbin', '/usr/local/bin', '/usr/lib/klibc/bin')
CAP_SYS_BOOT = 22
RECORDER = ('#!/bin/sh\n'
            '# Stands over a program that could restart the machine: records the call, restarts nothing.\n'
            'printf "%s\\0" "$0" "$@" >> /run/host/record/restart-programs\n'
            'exit 42\n')
SSHD_CONFIG = '''# The fleet test's sshd: root by key alone, no PAM, nothing written to the
# machine's logs; ListenAddress is given on the command line.
Port 22
AddressFamily inet
HostKey /run/host/ssh_host_ed25519_key
PermitRootLogin prohibit-password
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PermitUserEnvironment no
PidFile none
MaxStartups 200
MaxSessions 200
ClientAliveInterval 5
ClientAliveCountMax 3
LogLevel INFO
Subsystem sftp {sftp_server}
'''


def log(text):
    sys.stderr.write('sshfleet: %s\n' % text)
    sys.stderr.flush()


def run(command, check=True, timeout=60, **kwargs):
    if 'input' not in kwargs:
        kwargs['stdin'] = subprocess.DEVNULL
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kwargs)
    if check and done.returncode != 0:
        raise RuntimeError('%s: status %d: %s' % (' '.join(command), done.returncode,
                                                   done.stderr.decode(errors='replace').strip()))
    return done


def exe_of(pid):
    try:
        return os.readlink('/proc/%d/exe' % pid)
    except OSError:
        return None


def runs_program(pid, path):
    """Whether PID runs the program file PATH: the same file, seen through
    any mount of it (the hosts see sshd through a bind mount)."""
    try:
        running, wanted = os.stat('/proc/%d/exe' % pid), os.stat(path)
    except OSError:
        return False
    return (running.st_dev, running.st_ino) == (wanted.st_dev, wanted.st_ino)


def children_of(pid):
    found = []
    for task in glob.glob('/proc/%d/task/*/children' % pid):
        try:
            with open(task) as f:
                found += [int(word) for word in f.read().split()]
        except OSError:
            pass
    return found


def parent_of(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return int(f.read().rsplit(') ', 1)[-1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def descendants(pid):
    """PID and every process below it."""
    seen, todo = [], [pid]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.append(current)
        todo += children_of(current)
    return seen


def process_state(pid):
    """The state letter and the wait channel of PID, to say why it lingers."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            state = f.read().rsplit(') ', 1)[-1][:1]
        with open('/proc/%d/wchan' % pid) as f:
            return '%s in %s' % (state, f.read().strip() or '-')
    except OSError:
        return 'gone'


def alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(') ', 1)[-1][:1] != 'Z'
    except OSError:
        return False


# ------------------------------------------------------------------ sshd

def cache_dir():
    base = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(base, 'ospick-sshd')


def installed(package):
    done = run(['dpkg-query', '-W', '-f=${Status}', package], check=False)
    return done.returncode == 0 and b'install ok installed' in done.stdout


def missing_libraries(program, library_path=None):
    environment = dict(os.environ)
    if library_path:
        environment['LD_LIBRARY_PATH'] = library_path
    text = run(['ldd', program], env=environment).stdout.decode()
    return [line.split()[0] for line in text.splitlines() if 'not found' in line]


def library_packages():
    """The libraries openssh-server depends on that this machine lacks."""
    text = run(['apt-cache', 'depends', 'openssh-server']).stdout.decode()
    wanted = []
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == 'Depends:' and words[1].startswith('lib') and not installed(words[1]):
            wanted.append(words[1])
    return wanted


class Sshd:
    """sshd and sftp-server unpacked from Debian's packages into the cache."""

    def __init__(self):
        cache = cache_dir()
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, '.lock'), 'w') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.root = self._unpacked(cache)
        self.program = os.path.join(self.root, 'usr', 'sbin', 'sshd')
        self.sftp_server = os.path.join(self.root, 'usr', 'lib', 'openssh', 'sftp-server')
        self.library_path = ':'.join(os.path.join(self.root, d) for d in ('lib/x86_64-linux-gnu',
                                                                           'usr/lib/x86_64-linux-gnu'))

    @staticmethod
    def _download(cache, packages):
        for attempt in range(2):
            done = subprocess.run(['apt-get', 'download', '-q'] + packages, cwd=cache, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode == 0:
                return
            if attempt == 0:
                log('apt-get update (the package lists name no openssh-server that can be fetched)')
                run(['apt-get', 'update', '-qq'], timeout=600)
        raise RuntimeError('apt-get download %s: %s' % (' '.join(packages), done.stdout.decode(errors='replace')))

    def _unpacked(self, cache):
        version = run(['apt-cache', 'policy', 'openssh-server']).stdout.decode()
        candidate = re.search(r'Candidate: (\S+)', version)
        tag = re.sub(r'[^A-Za-z0-9.+-]', '_', candidate.group(1) if candidate else 'unknown')
        root = os.path.join(cache, 'openssh-' + tag)
        if os.path.exists(os.path.join(root, 'ready')):
            return root
        shutil.rmtree(root, ignore_errors=True)
        download = os.path.join(cache, 'download-' + tag)
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        packages = ['openssh-server', 'openssh-sftp-server'] + library_packages()
        log('fetching %s with apt-get download into %s (once; nothing is installed)' % (' '.join(packages), cache))
        self._download(download, packages)
        os.makedirs(root)
        for deb in sorted(glob.glob(os.path.join(download, '*.deb'))):
            run(['dpkg-deb', '-x', deb, root])
        shutil.rmtree(download, ignore_errors=True)
        library_path = ':'.join(os.path.join(root, d) for d in ('lib/x86_64-linux-gnu', 'usr/lib/x86_64-linux-gnu'))
        for program in ('usr/sbin/sshd', 'usr/lib/openssh/sftp-server'):
            lacking = missing_libraries(os.path.join(root, program), library_path)
            if lacking:
                raise RuntimeError('%s still lacks %s' % (program, ', '.join(lacking)))
        open(os.path.join(root, 'ready'), 'w').close()
        return root


# ------------------------------------------------------ namespaces, stale

def netns_pids(name):
    done = run(['ip', 'netns', 'pids', name], check=False)
    return [int(word) for word in done.stdout.split()]


def remove_netns(name):
    """Ends every process in the network namespace NAME (all of them the
    fleet's: nothing else can be in it) and removes the namespace."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        pids = netns_pids(name)
        if not pids:
            break
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.05)
    run(['ip', 'netns', 'delete', name], check=False)


def fleet_namespaces(owner=None):
    done = run(['ip', 'netns', 'list'], check=False)
    names = [line.split()[0] for line in done.stdout.decode().splitlines() if line.startswith(PREFIX)]
    if owner is not None:
        names = [name for name in names if name.startswith('%s%d-' % (PREFIX, owner))]
    return names


def owner_of(name):
    match = re.match(re.escape(PREFIX) + r'(\d+)-', name)
    return int(match.group(1)) if match else None


def owner_runs(pid):
    """Whether PID is a fleet that still runs: a process whose command line
    names this module's user."""
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return b'ssh_fleet' in f.read() and alive(pid)
    except OSError:
        return False


def remove_stale():
    """What fleets of processes no longer running left behind (a SIGKILL
    that took the reaper too)."""
    removed = []
    for name in fleet_namespaces():
        owner = owner_of(name)
        if owner is not None and not owner_runs(owner):
            remove_netns(name)
            removed.append(name)
    return removed


def remove_owned(owner):
    for name in fleet_namespaces(owner):
        remove_netns(name)


def start_reaper(owner, directory):
    """A process in a session of its own that removes the fleet of OWNER
    once OWNER's end of its pipe closes, however OWNER ends, and DIRECTORY
    too when OWNER no longer runs."""
    read_end, write_end = os.pipe()
    reaper = subprocess.Popen([sys.executable, os.path.abspath(__file__), '--reap', str(owner), directory],
                              stdin=read_end, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True, close_fds=True)
    os.close(read_end)
    os.set_inheritable(write_end, False)
    return reaper, write_end


def reap_main(owner, directory):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    while sys.stdin.buffer.read(4096):
        pass
    remove_owned(owner)
    # A fleet that closed itself goes on using its files; one killed does not.
    for _ in range(50):
        if not alive(owner):
            shutil.rmtree(directory, ignore_errors=True)
            return
        time.sleep(0.1)


# ------------------------------------------------------------ the network

def machine_addresses():
    """Every address and route of this machine's network namespace."""
    addresses = json.loads(run(['ip', '-j', 'address']).stdout or b'[]')
    routes = json.loads(run(['ip', '-j', 'route', 'show', 'table', 'all']).stdout or b'[]')
    return addresses, routes


def network_unused():
    """Why 10.77.0.0/16 may not be used here, or None."""
    addresses, routes = machine_addresses()
    for link in addresses:
        for info in link.get('addr_info', []):
            if info.get('family') == 'inet' and ipaddress.ip_network(
                    '%s/%s' % (info['local'], info['prefixlen']), strict=False).overlaps(NETWORK):
                return '%s holds %s/%s' % (link['ifname'], info['local'], info['prefixlen'])
    for route in routes:
        destination = route.get('dst')
        if destination in (None, 'default') or ':' in destination:
            continue
        if '/' not in destination:
            destination += '/32'
        if ipaddress.ip_network(destination, strict=False).overlaps(NETWORK):
            return 'a route to %s' % destination
    return None


def listening_sockets():
    """This machine's listening TCP and UDP sockets, with their programs."""
    text = run(['ss', '-H', '-l', '-n', '-t', '-u', '-p']).stdout.decode()
    sockets = set()
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 5:
            sockets.add((words[0], words[4], ' '.join(words[6:])))
    return sockets


def without_ipv6(netns):
    """IPv4 alone in NETNS: no link-local address, no router or neighbour
    solicitation on the bridge."""
    run(['nsenter', '--net=/run/netns/' + netns, '--', 'sysctl', '-q', '-w', 'net.ipv6.conf.all.disable_ipv6=1',
         'net.ipv6.conf.default.disable_ipv6=1'])


def host_address(index):
    return '10.77.%d.%d' % (1 + index // 250, 1 + index % 250)


class Host:
    def __init__(self, fleet, index, name):
        self.fleet, self.index, self.name = fleet, index, name
        self.address = host_address(index)
        self.netns = '%s%d-%s' % (PREFIX, fleet.owner, name)
        self.link = 'v%03d' % index
        self.directory = os.path.join(fleet.work, 'hosts', name)
        self.root = os.path.join(self.directory, 'root')
        self.record = os.path.join(self.directory, 'record')
        self.log = os.path.join(self.directory, 'sshd.log')
        # The host's /usr/local/sbin.
        self.programs = os.path.join(self.directory, 'sbin')
        # The name of the host's loop device, or None; set before start().
        self.disk = None
        self.process = None
        self.delay = None
        for directory in (self.root, self.record, self.programs, os.path.join(self.root, '.ssh'),
                          os.path.join(self.root, 'bootpick')):
            os.makedirs(directory, exist_ok=True)
        os.chmod(self.root, 0o700)
        os.chmod(os.path.join(self.root, '.ssh'), 0o700)
        shutil.copy(fleet.client_key + '.pub', os.path.join(self.root, '.ssh', 'authorized_keys'))
        with open(os.path.join(self.root, 'host-id'), 'w') as f:
            f.write(name + '\n')

    @property
    def bootpick(self):
        return os.path.join(self.root, 'bootpick')

    def make_network(self):
        ctl = self.fleet.controller_netns
        run(['ip', 'netns', 'add', self.netns])
        without_ipv6(self.netns)
        run(['ip', '-n', ctl, 'link', 'add', self.link, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', self.netns])
        run(['ip', '-n', ctl, 'link', 'set', self.link, 'master', 'br0', 'up'])
        run(['ip', '-n', self.netns, 'link', 'set', 'lo', 'up'])
        run(['ip', '-n', self.netns, 'address', 'add', '%s/16' % self.address, 'dev', 'eth0'])
        run(['ip', '-n', self.netns, 'link', 'set', 'eth0', 'up'])

    def start_sshd(self):
        """sshd inside nsrun in the host's namespaces; waits until it listens."""
        fleet = self.fleet
        with open(self.log, 'ab') as out:
            offset = out.tell()
            self.process = subprocess.Popen(
                ['nsenter', '--net=/run/netns/' + self.netns, '--', NSRUN, '--standin', self.record, '--',
                 '/bin/sh', HOST_INIT, self.root, fleet.hidden, self.record, self.disk or '-', fleet.sshd.root,
                 fleet.etc, self.address, str(fleet.privsep_uid), self.programs],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True, close_fds=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.log, 'rb') as f:
                f.seek(offset)
                text = f.read()
            if b'Server listening on %s port 22' % self.address.encode() in text:
                break
            if self.process.poll() is not None:
                raise RuntimeError('%s: sshd ended with %d: %s' % (self.name, self.process.returncode,
                                                                  text.decode(errors='replace')))
            time.sleep(0.02)
        else:
            raise RuntimeError('%s: sshd does not listen after 30 s' % self.name)
        if not self.sshd_pids():
            raise RuntimeError('%s: no process of %s under PID %d' % (self.name, fleet.sshd.program, self.process.pid))

    def sshd_pids(self):
        """The host's sshd processes (the listener and those of each
        connection): below the PID that the start returned, by their
        executable."""
        if self.process is None or self.process.poll() is not None:
            return []
        return [pid for pid in descendants(self.process.pid) if runs_program(pid, self.fleet.sshd.program)]

    def kill_sshd(self, connections_only=False):
        """Kills every sshd process of the host, and only those; with
        CONNECTIONS_ONLY, those that serve a connection, not the listener
        (whose end, under nsrun, ends the host's PID namespace and all in
        it)."""
        pids = self.sshd_pids()
        if connections_only:
            pids = [pid for pid in pids if parent_of(pid) in pids]
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        if self.process is not None and not connections_only:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(timeout=10)
        return pids

    def nft(self, script):
        run(['nsenter', '--net=/run/netns/' + self.netns, '--', 'nft', '-f', '-'], input=script.encode())

    def cut(self):
        """Drops every packet in and out of the host, silently."""
        self.nft('table inet ospick_cut {\n'
                 ' chain incoming { type filter hook input priority -10; policy drop; iif "lo" accept; }\n'
                 ' chain outgoing { type filter hook output priority -10; policy drop; oif "lo" accept; }\n'
                 '}\n')

    def heal(self):
        self.nft('delete table inet ospick_cut\n')

    def cut_now(self):
        return run(['nsenter', '--net=/run/netns/' + self.netns, '--', 'nft', 'list', 'tables'],
                   check=False).stdout.decode().find('ospick_cut') >= 0


class Delay:
    """The host's link through vde_switch and wirefilter, delayed both ways:
    this kernel has no netem. In the controller's namespace the host's veth
    end leaves the bridge for a bridge of its own with tap A, which
    vde_switch serves; wirefilter joins that switch to tap B on the bridge."""

    def __init__(self, host, milliseconds, jitter):
        fleet = host.fleet
        self.host = host
        self.directory = os.path.join(fleet.work, 'vde', host.name)
        os.makedirs(self.directory)
        ctl = fleet.controller_netns
        self.tap_a, self.tap_b, self.bridge = 'ta%03d' % host.index, 'tb%03d' % host.index, 'bd%03d' % host.index
        for tap in (self.tap_a, self.tap_b):
            run(['ip', '-n', ctl, 'tuntap', 'add', 'dev', tap, 'mode', 'tap'])
        run(['ip', '-n', ctl, 'link', 'add', self.bridge, 'type', 'bridge'])
        run(['ip', '-n', ctl, 'link', 'set', host.link, 'nomaster'])
        run(['ip', '-n', ctl, 'link', 'set', host.link, 'master', self.bridge])
        run(['ip', '-n', ctl, 'link', 'set', self.tap_a, 'master', self.bridge])
        run(['ip', '-n', ctl, 'link', 'set', self.tap_b, 'master', 'br0'])
        for link in (self.bridge, self.tap_a, self.tap_b):
            run(['ip', '-n', ctl, 'link', 'set', link, 'up'])
        enter = ['nsenter', '--net=/run/netns/' + ctl, '--']
        switch_log = open(os.path.join(self.directory, 'switch.log'), 'wb')
        filter_log = open(os.path.join(self.directory, 'filter.log'), 'wb')
        # Both read commands from standard input and end when it closes:
        # the pipes stay open as long as the delay does.
        self.switch = subprocess.Popen(enter + ['vde_switch', '--hub', '--tap', self.tap_a, '--sock',
                                                os.path.join(self.directory, 'switch')],
                                       stdin=subprocess.PIPE, stdout=switch_log, stderr=switch_log,
                                       start_new_session=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.directory, 'switch', 'ctl')) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.filter = subprocess.Popen(enter + ['wirefilter', '-v', '%s:tap://%s' % (
            os.path.join(self.directory, 'switch'), self.tap_b), '-d', '%d+%d' % (milliseconds, jitter)],
            stdin=subprocess.PIPE, stdout=filter_log, stderr=filter_log, start_new_session=True)
        switch_log.close()
        filter_log.close()
        time.sleep(0.3)
        for process, program in ((self.switch, 'vde_switch'), (self.filter, 'wirefilter')):
            if process.poll() is not None or not (exe_of(process.pid) or '').endswith('/' + program):
                raise RuntimeError('%s for %s did not start: %s' % (program, host.name, process.poll()))
        run(['ip', '-n', ctl, 'neigh', 'flush', 'to', host.address], check=False)
        run(['ip', '-n', host.netns, 'neigh', 'flush', 'to', CONTROLLER_ADDRESS], check=False)

    def remove(self):
        ctl = self.host.fleet.controller_netns
        for process in (self.filter, self.switch):
            if process.poll() is None and (exe_of(process.pid) or '').rsplit('/', 1)[-1] in ('vde_switch',
                                                                                               'wirefilter'):
                os.kill(process.pid, signal.SIGKILL)
            process.wait()
            process.stdin.close()
        run(['ip', '-n', ctl, 'link', 'set', self.host.link, 'nomaster'])
        run(['ip', '-n', ctl, 'link', 'set', self.host.link, 'master', 'br0'])
        for link in (self.tap_a, self.tap_b, self.bridge):
            run(['ip', '-n', ctl, 'link', 'delete', link], check=False)
        run(['ip', '-n', ctl, 'neigh', 'flush', 'to', self.host.address], check=False)
        run(['ip', '-n', self.host.netns, 'neigh', 'flush', 'to', CONTROLLER_ADDRESS], check=False)


class Fleet:
    """The controller's namespace with its bridge, the hosts and their sshd."""

    def __init__(self, work, names, removed_when_killed=None, hidden=None):
        """WORK holds the fleet's files; REMOVED_WHEN_KILLED, a directory
        the reaper removes should the process end without closing it;
        HIDDEN, the directory (WORK or one above it) that no host sees."""
        self.work = work
        self.hidden = hidden or work
        self.owner = os.getpid()
        self.controller_netns = '%s%d-ctl' % (PREFIX, self.owner)
        self.hosts = {}
        self.delays = {}
        self.closed = False
        stale = remove_stale()
        if stale:
            log('removed what earlier fleets left: %s' % ', '.join(stale))
        reason = network_unused()
        if reason:
            raise RuntimeError('10.77.0.0/16 is in use on this machine (%s); the fleet takes no other range' % reason)
        self.sshd = Sshd()
        self.reaper, self._reaper_pipe = start_reaper(self.owner, removed_when_killed or work)
        self.listening_before = listening_sockets()
        self.etc = os.path.join(work, 'sshd')
        os.makedirs(self.etc)
        self.client_key = os.path.join(work, 'client_key')
        run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'ospick fleet controller', '-f', self.client_key])
        run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'ospick fleet host',
             '-f', os.path.join(self.etc, 'ssh_host_ed25519_key')])
        with open(os.path.join(self.etc, 'sshd_config'), 'w') as f:
            f.write(SSHD_CONFIG.format(sftp_server='/run/host/openssh/usr/lib/openssh/sftp-server'))
        with open(os.path.join(self.etc, 'restart-recorder'), 'w') as f:
            f.write(RECORDER)
        self.privsep_uid = self._free_uid()
        self.known_hosts = os.path.join(work, 'known_hosts')
        with open(os.path.join(self.etc, 'ssh_host_ed25519_key.pub')) as f:
            key = ' '.join(f.read().split()[:2])
        with open(self.known_hosts, 'w') as f:
            f.write('10.77.*.* %s\n' % key)
        self.control_dir = os.path.join(work, 'cp')
        os.makedirs(self.control_dir)
        self.ssh_config = os.path.join(work, 'ssh_config')
        with open(self.ssh_config, 'w') as f:
            f.write('# The controller\'s ssh: the fleet\'s key and host key alone, never a prompt.\n'
                    'Host *\n'
                    '    User root\n'
                    '    IdentityFile %s\n'
                    '    IdentitiesOnly yes\n'
                    '    UserKnownHostsFile %s\n'
                    '    GlobalKnownHostsFile /dev/null\n'
                    '    StrictHostKeyChecking yes\n'
                    '    BatchMode yes\n'
                    '    UpdateHostKeys no\n'
                    '    LogLevel ERROR\n' % (self.client_key, self.known_hosts))
        try:
            self._make_controller()
            for index, name in enumerate(names):
                self.hosts[name] = Host(self, index + 1, name)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _free_uid():
        taken = set()
        with open('/etc/passwd') as f:
            for line in f:
                fields = line.split(':')
                if len(fields) > 2 and fields[2].isdigit():
                    taken.add(int(fields[2]))
        return next(uid for uid in range(64000, 65000) if uid not in taken)

    def _make_controller(self):
        ctl = self.controller_netns
        run(['ip', 'netns', 'add', ctl])
        without_ipv6(ctl)
        run(['ip', '-n', ctl, 'link', 'set', 'lo', 'up'])
        run(['ip', '-n', ctl, 'link', 'add', 'br0', 'type', 'bridge'])
        run(['ip', '-n', ctl, 'address', 'add', '%s/16' % CONTROLLER_ADDRESS, 'dev', 'br0'])
        run(['ip', '-n', ctl, 'link', 'set', 'br0', 'up'])

    def start(self, workers=12):
        """Every host's network and sshd, several at a time."""
        names = list(self.hosts)
        errors = []

        def worker():
            while True:
                try:
                    name = names.pop()
                except IndexError:
                    return
                try:
                    self.hosts[name].make_network()
                    self.hosts[name].start_sshd()
                except Exception as error:  # reported after the others end
                    errors.append(error)

        threads = [threading.Thread(target=worker) for _ in range(workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if errors:
            raise errors[0]

    def controller_command(self, command):
        """COMMAND in the controller's network namespace."""
        return ['nsenter', '--net=/run/netns/' + self.controller_netns, '--'] + list(command)

    def delay(self, name, milliseconds=100, jitter=50):
        self.delays[name] = Delay(self.hosts[name], milliseconds, jitter)

    def undelay(self, name):
        self.delays.pop(name).remove()

    def remove_stale_sockets(self):
        """Removes each control socket whose master has ended: ssh would
        not take its place, and would run every later task of that host
        without multiplexing."""
        for path in glob.glob(os.path.join(self.control_dir, '*')):
            if not master_answers(path):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(path)

    def end_masters(self):
        """ssh -O exit for every ControlPersist master left, and the socket
        of one that ended without removing it removed (ansible-playbook's
        nsrun ends its masters with it)."""
        ended = []
        for path in glob.glob(os.path.join(self.control_dir, '*')):
            done = run(['ssh', '-F', self.ssh_config, '-o', 'ControlPath=' + path, '-O', 'exit', 'fleet-host'],
                       check=False, timeout=15)
            ended.append((os.path.basename(path), done.returncode))
            if os.path.exists(path) and not master_answers(path):
                os.remove(path)
        return ended

    def close(self):
        """Removes every part of the fleet, in any state."""
        if self.closed:
            return
        self.closed = True
        with contextlib.suppress(Exception):
            self.end_masters()
        for name in list(self.delays):
            with contextlib.suppress(Exception):
                self.undelay(name)
        for host in self.hosts.values():
            host.kill_sshd()
        for host in self.hosts.values():
            remove_netns(host.netns)
        # A PID namespace ends once the kernel has reaped all in it: on a
        # busy machine that may take a while.
        deadline = time.monotonic() + 60
        for host in self.hosts.values():
            if host.process is not None:
                with contextlib.suppress(subprocess.TimeoutExpired):
                    host.process.wait(timeout=max(0.1, deadline - time.monotonic()))
        remove_netns(self.controller_netns)
        os.close(self._reaper_pipe)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.reaper.wait(timeout=60)

    def leftovers(self):
        """What of this fleet is still there after close()."""
        left = ['netns ' + name for name in fleet_namespaces(self.owner)]
        for host in self.hosts.values():
            if host.process is not None and alive(host.process.pid):
                left.append('%s: process %d (%s)' % (host.name, host.process.pid, process_state(host.process.pid)))
        for path in glob.glob(os.path.join(self.control_dir, '*')):
            if master_answers(path):
                left.append('ControlPersist master at ' + path)
        return left


def master_answers(path):
    """Whether an ssh ControlPersist master listens on the socket PATH."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def sha256(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def machine_file_id(path):
    try:
        status = os.stat(path)
    except OSError:
        return None
    return '%d:%d' % (status.st_dev, status.st_ino)


if __name__ == '__main__':
    if len(sys.argv) == 4 and sys.argv[1] == '--reap':
        reap_main(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit('usage: sshfleet.py --reap PID DIRECTORY (the fleet test starts it)')
