#!/usr/bin/python3
"""The next_boot module's refusals against ospick's own reading.

For many descriptions (and ims names) built from the pieces that ospick's
command line treats specially, the module either refuses the request, or
ospick-inspect's dry run of the module's arguments reads exactly the request
asked for. And every refusal that says ospick would read the description as
something else is borne out by the dry run. ospick-inspect only reads a
sample image file; nothing is written and nothing restarts.

OSPICK_BUILD names the build directory (default build/default).
"""
import itertools
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'ansible'))

from ansible_collections.ospick.boot.plugins.module_utils.ospick import (  # noqa: E402
    RequestRefused, build_request, from_report)

BUILD = os.path.abspath(os.environ.get('OSPICK_BUILD', os.path.join(REPO, 'build', 'default')))
INSPECT = os.path.join(BUILD, 'ospick-inspect')
MKIMAGE = os.path.join(BUILD, 'tests', 'ospick-mkimage')

# Pieces that ospick's command line reads specially, and plain ones.
PIECES = [b'', b' ', b'\t', b'+', b'-', b'--', b'-x', b'-1', b'0', b'7', b'256', b'255', b'/', b'/?', b'/n',
          b'/NeXt', b'/ims=', b'/IMS=', b'/Ims=', b'a', b' Days', b'.', b'\xc3\xa9', b'\xff', b'4294967296']
# Refusals that say ospick would read the description as something else.
MISREAD = ('as a number', 'as "/Next"', 'as an option', 'as the ims switch')


def dry_run(image, arguments):
    done = subprocess.run([INSPECT, '--json', image, '--'] + arguments, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    return json.loads(done.stdout.decode('ascii'))['dry_run']


def read_as(dry):
    """The request that the dry run read, in the module's terms."""
    request = dry['request']
    if dry['verdict'] != 'request' or request is None:
        return (dry['verdict'],)
    description = from_report(request['description']) if request['kind'] == 'by_description' else None
    return (request['kind'], request['entry_number'], description, from_report(request['ims_name']))


class Carriage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in (INSPECT, MKIMAGE):
            if not os.access(program, os.X_OK):
                raise AssertionError('%s is missing: build with cmake --workflow --preset default' % program)
        cls.work = tempfile.TemporaryDirectory(prefix='ospick-carriage.')
        cls.image = os.path.join(cls.work.name, 'disk.img')
        subprocess.run([MKIMAGE, cls.image, '--size', '65536'], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def check(self, options):
        try:
            request = build_request(**options)
        except RequestRefused as refusal:
            reason = str(refusal)
            if any(what in reason for what in MISREAD) and options.get('description') != b'/?':
                arguments = [b'--no-restart', options['description']]
                asked = ('by_description', None, options['description'], b'')
                self.assertNotEqual(read_as(dry_run(self.image, arguments)), asked,
                                    'refused, but ospick reads %r exactly: %s' % (options, reason))
            return 'refused'
        asked = (request.kind, request.entry_number, request.description, request.ims_name)
        self.assertEqual(read_as(dry_run(self.image, request.ospick_arguments())), asked,
                         'ospick reads the arguments %r otherwise' % request.ospick_arguments())
        return 'carried'

    def test_descriptions_carried_exactly_or_refused(self):
        seen = {'refused': 0, 'carried': 0}
        for first, second, third in itertools.product(PIECES, PIECES[:12], [b'', b'x', b' 9']):
            description = first + second + third
            with self.subTest(description=description):
                seen[self.check(dict(description=description))] += 1
        # Both outcomes must occur, or the table says nothing.
        self.assertGreater(seen['refused'], 100)
        self.assertGreater(seen['carried'], 100)

    def test_ims_names_carried_exactly_or_refused(self):
        for ims, request in itertools.product([b'', b'a', b'abcdefgh', b'a b', b'/ims=x', b'a.b', b'-x', b'\xff'],
                                              [dict(entry=3), dict(next_entry=True), dict(description=b'Box')]):
            with self.subTest(ims=ims, request=request):
                self.check(dict(request, ims=ims))

    def test_help_request_is_refused_though_carried_here(self):
        # "/?" is a help request only as ospick's first argument; after
        # --no-restart it is a description. It is refused all the same, so
        # that the stored command line never turns into help without it.
        self.assertEqual(read_as(dry_run(self.image, [b'--no-restart', b'/?'])), ('by_description', None, b'/?', b''))
        self.assertEqual(read_as(dry_run(self.image, [b'/?'])), ('help',))
        with self.assertRaises(RequestRefused):
            build_request(description=b'/?')


if __name__ == '__main__':
    unittest.main()
