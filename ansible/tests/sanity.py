#!/usr/bin/python3
"""ansible-test sanity over the ospick.boot collection, without network.

ansible-test runs each test that needs Python packages in a virtual
environment of its own under ~/.ansible/test/venv, into which it installs
them with pip, bootstrapped from the network. Here each such environment is
made beforehand, with Debian's packages visible (--system-site-packages), at
the path where ansible-test looks for it; ansible-test then runs every test
itself, on Debian's versions of pylint, pycodestyle, yamllint, voluptuous,
PyYAML and Jinja2 instead of its pinned ones. HOME should be a scratch
directory.

    sanity.py COLLECTION_DIR
"""
import importlib
import os
import re
import subprocess
import sys
import venv

from ansible_test._internal.commands.sanity import hash_pip_commands
from ansible_test._internal.host_configs import NativePythonConfig
from ansible_test._internal.python_requirements import collect_requirements

DEBIAN_PACKAGES = {'yaml': 'python3-yaml', 'jinja2': 'python3-jinja2', 'voluptuous': 'python3-voluptuous',
                   'pylint': 'pylint', 'pycodestyle': 'python3-pycodestyle', 'yamllint': 'yamllint',
                   'packaging': 'python3-packaging'}


def main():
    collection = os.path.abspath(sys.argv[1])
    missing = []
    for module, package in DEBIAN_PACKAGES.items():
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(package)
    if missing:
        sys.exit('sanity: missing Debian packages: %s (tools/setup-machine installs them)' % ' '.join(missing))

    version = '%d.%d' % sys.version_info[:2]
    python = NativePythonConfig(version=version, path='/usr/bin/python%s' % version)
    listed = subprocess.run(['ansible-test', 'sanity', '--list-tests'], cwd=collection, check=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True)
    tests = listed.stdout.split()
    # The import test checks plugins (the doc fragment) in an environment
    # of its own, "import.plugin", with the minimal requirements.
    for test, minimize in [(test, False) for test in tests] + [('import.plugin', True)]:
        commands = collect_requirements(python=python, controller=True, ansible=False, cryptography=False,
                                        coverage=False, virtualenv=False, minimize=minimize, command=None,
                                        sanity=test)
        if not commands:
            continue
        path = os.path.expanduser('~/.ansible/test/venv/sanity.%s/%s/%s' % (test, version, hash_pip_commands(commands)))
        if os.path.exists(os.path.join(path, 'marker.txt')):
            continue
        venv.EnvBuilder(system_site_packages=True, with_pip=False, clear=True).create(path)
        for name, text in (('meta.install.json', '[]'), ('meta.yaml.json', 'true'), ('marker.txt', '')):
            with open(os.path.join(path, name), 'w') as f:
                f.write(text)

    done = subprocess.run(['ansible-test', 'sanity', '-v', '--python', version, '--color', 'no'], cwd=collection,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    output = done.stdout
    sys.stdout.write(output)
    ran = re.findall(r'^Running sanity test "([^"]+)"(?: on Python [\d.]+)?\n(No tests applicable\.)?', output, re.M)
    applied = [name for name, none in ran if not none]
    print('sanity: %d tests ran: %s' % (len(applied), ' '.join(applied)))
    print('sanity: no files for: %s' % ' '.join(name for name, none in ran if none))
    unrun = sorted(set(tests) - set(name for name, _ in ran))
    if unrun:
        print('sanity: not run: %s' % ' '.join(unrun))
    if done.returncode != 0 or unrun or 'does not have pip available' in output:
        sys.exit('sanity: failed')


if __name__ == '__main__':
    main()
