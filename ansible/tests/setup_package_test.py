#!/usr/bin/python3
"""The package step of the role ospick.boot.setup, in throwaway roots.

mmdebstrap makes a minimal Debian root (apt, python3, python3-apt and the
package's libraries, its apt sources removed afterwards, so that nothing
later reaches the network); a copy of it is a second root. Ansible reaches
each through the community.general.chroot connection (Debian's "ansible"
package), always inside tools/nsrun --standin. The role installs the
package from the given .deb into the first and from a local apt repository
(made with dpkg-scanpackages inside the root) into the second, links the
8-byte name to a sample disk image inside the root given by variable, writes
drvmap.inf and checks the result with next_boot_info, run by the installed
package's own ospick-inspect. Check mode installs nothing; a second run
changes nothing. This machine's own package database and /etc/apt stay as
they were.

    setup_package_test.py [unittest options]

OSPICK_DEB names the .deb to install (default: one made with dpkg-buildpackage -b,
without its tests, from a git archive export of HEAD in a scratch directory;
.ci/run gives the one packaging/check-package built and checked).
Needs root and a Debian mirror for mmdebstrap; under CI=true a skip fails.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get('OSPICK_BUILD', os.path.join(REPO, 'build', 'default')))
MKIMAGE = os.path.join(BUILD, 'tests', 'ospick-mkimage')
NSRUN = os.path.join(REPO, 'tools', 'nsrun')
COLLECTIONS = os.path.join(REPO, 'ansible')
PLAY = os.path.join(HERE, 'fleet', 'setup.yml')
SUITE = 'bookworm'
# What the role's modules and the package need inside the root.
INCLUDE = 'python3,python3-apt,libstdc++6'
# Inside each root: the disk image and the stable-looking name the role is given.
DISK = '/srv/disk.img'
STABLE = '/srv/by-id/ata-TEST_DISK_0001'


def in_ci():
    return os.environ.get('CI') == 'true'


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900, **kwargs)


def host_state():
    """What the role would change on this machine, were it to run here."""
    dpkg = run(['dpkg-query', '--show', '--showformat=${db:Status-Status}', 'ospick'])
    return (dpkg.stdout, os.path.exists('/etc/apt/sources.list.d/ospick.list'),
            os.path.exists('/var/cache/ospick-setup'), os.path.exists('/etc/apt/keyrings/ospick.gpg'))


def installed(root):
    done = run(['dpkg-query', '--admindir=%s/var/lib/dpkg' % root, '--show',
                '--showformat=${db:Status-Status} ${Version}', 'ospick'])
    return done.stdout.decode() if done.returncode == 0 else None


class SetupPackage(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            if in_ci():
                raise AssertionError('the package test needs root (mmdebstrap, chroot); CI must run it')
            raise unittest.SkipTest('needs root (mmdebstrap, chroot)')
        for tool in ('mmdebstrap', 'dpkg-scanpackages', 'ansible-playbook'):
            if shutil.which(tool) is None:
                raise AssertionError('%s is missing: tools/setup-machine installs it' % tool)
        cls.work = tempfile.mkdtemp(prefix='ospick-setup-package.')
        try:
            cls.make_roots()
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def make_roots(cls):
        work = cls.work
        deb = os.environ.get('OSPICK_DEB')
        if not deb:
            # The binary package from a git archive export of the checkout
            # (dpkg-buildpackage would take build/ into the source), its unit
            # tests left to the package check. git archive leaves debian/ out
            # (.gitattributes, for the upstream tarball): the archive of the
            # debian subtree alone brings it.
            source = os.path.join(work, 'package', 'ospick')
            os.makedirs(os.path.join(source, 'debian'))
            exported = run(['sh', '-c', 'git -C "$1" archive HEAD | tar -x -C "$2" && '
                            'git -C "$1" archive HEAD:debian | tar -x -C "$2/debian"', 'export', REPO, source])
            if exported.returncode != 0:
                raise AssertionError('git archive: %s' % exported.stderr.decode(errors='replace'))
            env = dict(os.environ, DEB_BUILD_OPTIONS='nocheck parallel=%d' % (os.cpu_count() or 1))
            made = run(['dpkg-buildpackage', '-us', '-uc', '-b'], cwd=source, env=env)
            if made.returncode != 0:
                raise AssertionError('dpkg-buildpackage: %s' % (made.stdout + made.stderr).decode(errors='replace')[-4000:])
            debs = glob.glob(os.path.join(work, 'package', 'ospick_*.deb'))
            if len(debs) != 1:
                raise AssertionError('dpkg-buildpackage made %r' % debs)
            deb = debs[0]
        cls.deb = os.path.abspath(deb)
        cls.version = run(['dpkg-deb', '--field', cls.deb, 'Version']).stdout.decode().strip()

        first = os.path.join(work, 'root-deb')
        made = run(['mmdebstrap', '--quiet', '--variant=apt', '--include=' + INCLUDE,
                    '--customize-hook=rm -f "$1/etc/apt/sources.list"', SUITE, first])
        if made.returncode != 0:
            raise AssertionError('mmdebstrap: %s' % made.stderr.decode(errors='replace')[-3000:])
        second = os.path.join(work, 'root-apt')
        subprocess.run(['cp', '-a', first, second], check=True)
        repository = os.path.join(second, 'srv', 'ospick-repo')
        os.makedirs(repository)
        shutil.copy(cls.deb, repository)
        index = run(['dpkg-scanpackages', '--multiversion', '.'], cwd=repository)
        if index.returncode != 0:
            raise AssertionError('dpkg-scanpackages: %s' % index.stderr.decode(errors='replace'))
        with open(os.path.join(repository, 'Packages'), 'wb') as f:
            f.write(index.stdout)
        for root in (first, second):
            # Nothing in the root may restart anything: nsrun's stand-in
            # covers this machine's /sbin only, not the root's.
            for name in ('sbin/shutdown', 'usr/sbin/shutdown', 'sbin/reboot', 'usr/sbin/reboot'):
                if os.path.lexists(os.path.join(root, name)):
                    raise AssertionError('%s holds %s' % (root, name))
            subprocess.run([MKIMAGE, root + DISK, '--size', '65536'], check=True)
            os.makedirs(os.path.dirname(root + STABLE))
            os.symlink(DISK, root + STABLE)
        cls.roots = dict(deb=first, apt=second)

        # nsrun covers /usr/sbin, where chroot lives.
        tools = os.path.join(work, 'bin')
        os.mkdir(tools)
        shutil.copy('/usr/sbin/chroot', tools)
        home = os.path.join(work, 'home')
        os.mkdir(home)
        config = os.path.join(work, 'ansible.cfg')
        with open(config, 'w') as f:
            f.write('[defaults]\ncollections_path = %s\nstdout_callback = default\n'
                    'callbacks_enabled = ansible.builtin.tree\nretry_files_enabled = false\nnocolor = true\n'
                    'local_tmp = %s\n' % (COLLECTIONS, os.path.join(work, 'ansible-local')))
        # root's PATH, as dpkg inside the roots needs it (this machine's
        # /usr/sbin is nsrun's tmpfs meanwhile).
        cls.environment = {'PATH': '/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin', 'HOME': home, 'LANG': 'C.UTF-8', 'ANSIBLE_CONFIG': config}
        common = dict(ansible_connection='community.general.chroot', ansible_chroot_exe=os.path.join(tools, 'chroot'),
                      ansible_python_interpreter='/usr/bin/python3', ospick_setup_disk=STABLE)
        hosts = {
            'root-deb': dict(common, ansible_host=first, ospick_setup_deb=cls.deb),
            'root-apt': dict(common, ansible_host=second,
                             ospick_setup_apt_repository='deb [trusted=yes] file:/srv/ospick-repo ./'),
        }
        cls.inventory = os.path.join(work, 'inventory.json')
        with open(cls.inventory, 'w') as f:
            json.dump(dict(all=dict(hosts=hosts)), f)

    def play(self, *options):
        record = tempfile.mkdtemp(prefix='record.', dir=self.work)
        tree = tempfile.mkdtemp(prefix='tree.', dir=self.work)
        done = run([NSRUN, '--standin', record, '--', 'ansible-playbook', '-i', self.inventory, PLAY] + list(options),
                   env=dict(self.environment, ANSIBLE_CALLBACK_TREE_DIR=tree))
        output = done.stdout.decode(errors='replace')
        self.assertNotEqual(done.returncode, 125, done.stderr.decode(errors='replace'))
        self.assertFalse(os.path.exists(os.path.join(record, 'args')), 'the stand-in /sbin/shutdown was called')
        self.assertEqual(done.returncode, 0, output[-6000:] + done.stderr.decode(errors='replace')[-3000:])
        recap = dict(line.split(':', 1) for line in output.split('PLAY RECAP', 1)[1].splitlines() if ' ok=' in line)
        return {name.strip(): int(counts.split('changed=')[1].split()[0]) for name, counts in recap.items()}

    def test_package_from_a_deb_and_from_a_repository(self):
        host_before = host_state()
        for root in self.roots.values():
            self.assertIsNone(installed(root))

        changed = self.play('--check', '--diff')
        self.assertEqual(sorted(changed), ['root-apt', 'root-deb'])
        self.assertTrue(all(changed.values()), changed)
        for root in self.roots.values():
            with self.subTest(root=root):
                self.assertIsNone(installed(root), 'check mode installed the package')
                for path in ('/root/bootpick', '/var/cache/ospick-setup', '/etc/apt/sources.list.d/ospick.list'):
                    self.assertFalse(os.path.lexists(root + path), 'check mode made %s' % path)

        self.play()
        for root in self.roots.values():
            with self.subTest(root=root):
                self.assertEqual(installed(root), 'installed %s' % self.version)
                with open(root + '/root/bootpick/drvmap.inf', 'rb') as f:
                    self.assertEqual(f.read(), b'80=bootdisk\n')
                self.assertEqual(os.readlink(root + '/root/bootpick/bootdisk'), STABLE)
                self.assertTrue(os.access(root + '/usr/sbin/ospick-inspect', os.X_OK))
        with open(self.roots['apt'] + '/etc/apt/sources.list.d/ospick.list') as f:
            self.assertEqual(f.read(), 'deb [trusted=yes] file:/srv/ospick-repo ./\n')

        self.assertEqual(self.play(), {'root-deb': 0, 'root-apt': 0}, 'the second run changed something')
        self.assertEqual(self.play('--check'), {'root-deb': 0, 'root-apt': 0})
        self.assertEqual(host_state(), host_before, "this machine's packages or apt sources changed")


if __name__ == '__main__':
    program = unittest.main(exit=False)
    sys.exit(0 if program.result.wasSuccessful() and not (in_ci() and program.result.skipped) else 1)
