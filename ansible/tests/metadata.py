#!/usr/bin/python3
"""The collection's metadata, beside what ansible-galaxy and ansible-test
check.

- changelogs/changelog.yaml has antsibull-changelog's layout (written by
  hand: antsibull-changelog is not in Debian 12): each release with its date,
  its changes in the sections of changelogs/config.yaml, and every module and
  role of the collection named in exactly one release; galaxy.yml's version
  is a release of it.
- meta/runtime.yml's requires_ansible names a bounded range that holds the
  ansible-core these checks run on, and tests/sanity holds an ignore file for
  every ansible-core minor version in that range, and for no other.

    metadata.py COLLECTION_DIR
"""
import datetime
import os
import re
import sys

import yaml
from ansible.release import __version__ as ansible_version
from packaging.specifiers import SpecifierSet
from packaging.version import Version


def fail(message):
    sys.exit('metadata: %s' % message)


def load(collection, path):
    with open(os.path.join(collection, path)) as f:
        return yaml.safe_load(f)


def check_changelog(collection):
    config = load(collection, 'changelogs/config.yaml')
    sections = {name for name, _ in config['sections']}
    prelude = config['prelude_section_name']
    changelog = load(collection, 'changelogs/changelog.yaml')
    if set(changelog) != {'ancestor', 'releases'}:
        fail('changelog.yaml holds %s, not ancestor and releases' % sorted(changelog))
    named = {'module': [], 'role': []}
    for version, release in changelog['releases'].items():
        Version(version)
        unknown = set(release) - {'changes', 'modules', 'plugins', 'objects', 'release_date', 'codename', 'fragments'}
        if unknown:
            fail('release %s holds unknown keys %s' % (version, sorted(unknown)))
        datetime.date.fromisoformat(release['release_date'])
        for section, entries in (release.get('changes') or {}).items():
            if section == prelude:
                if not isinstance(entries, str):
                    fail('%s of %s is not a text' % (prelude, version))
            elif section not in sections:
                fail('release %s: %s is not a section of changelogs/config.yaml' % (version, section))
            elif not (isinstance(entries, list) and all(isinstance(entry, str) for entry in entries)):
                fail('release %s: %s is not a list of texts' % (version, section))
        for kind, entries in [('module', release.get('modules') or [])] + [
                (kind, entries) for kind, entries in (release.get('objects') or {}).items()]:
            for entry in entries:
                if set(entry) != {'name', 'description', 'namespace'}:
                    fail('release %s: %s entry %r' % (version, kind, entry))
                named.setdefault(kind, []).append(entry['name'])
    modules = sorted(name[:-3] for name in os.listdir(os.path.join(collection, 'plugins', 'modules'))
                     if name.endswith('.py'))
    roles = sorted(os.listdir(os.path.join(collection, 'roles')))
    for kind, present in (('module', modules), ('role', roles)):
        if sorted(named[kind]) != present:
            fail('the changelog names the %ss %s; the collection holds %s' % (kind, sorted(named[kind]), present))
    version = load(collection, 'galaxy.yml')['version']
    if str(version) not in changelog['releases']:
        fail('galaxy.yml is at %s, which the changelog has no release of' % version)
    print('metadata: changelog: releases %s; modules %s; roles %s'
          % (', '.join(changelog['releases']), ', '.join(modules), ', '.join(roles)))


def check_supported_versions(collection):
    required = load(collection, 'meta/runtime.yml')['requires_ansible']
    supported = SpecifierSet(required)
    running = Version(ansible_version)
    if running not in supported:
        fail('these checks run on ansible-core %s, outside requires_ansible %s' % (running, required))
    lower = [Version(clause.version) for clause in supported if clause.operator in ('>=', '>', '==', '~=')]
    upper = [Version(clause.version) for clause in supported if clause.operator in ('<', '<=', '==')]
    if not lower or not upper:
        fail('requires_ansible %s is not bounded: no sanity ignore files can cover it' % required)
    minors = []
    major, minor = min(lower).major, min(lower).minor
    while Version('%d.%d.0' % (major, minor)) <= max(upper):
        if any(Version('%d.%d.%d' % (major, minor, patch)) in supported for patch in range(100)):
            minors.append('%d.%d' % (major, minor))
        minor += 1
    present = sorted(re.match(r'ignore-(\d+\.\d+)\.txt$', name).group(1)
                     for name in os.listdir(os.path.join(collection, 'tests', 'sanity'))
                     if re.match(r'ignore-(\d+\.\d+)\.txt$', name))
    if present != minors:
        fail('requires_ansible %s covers ansible-core %s; tests/sanity has ignore files for %s'
             % (required, ', '.join(minors), ', '.join(present)))
    print('metadata: requires_ansible %s: ansible-core %s, tested on %s' % (required, ', '.join(minors), running))


def main():
    collection = sys.argv[1]
    check_changelog(collection)
    check_supported_versions(collection)


if __name__ == '__main__':
    main()
