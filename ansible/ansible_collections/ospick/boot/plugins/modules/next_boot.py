#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The ospick developers
# SPDX-License-Identifier: MIT
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: next_boot
short_description: Store the boot manager's one-shot selection for the next boot
description:
  - Stores, with C(ospick --no-restart), which menu entry the BIOS boot manager in the
    leading sectors of the host's first disk starts at the next boot, once.
  - The disk is the one that C(drvmap.inf) in C(chdir) maps to BIOS drive 0x80, as for ospick
    itself.
  - Before anything runs, a request that ospick's command line cannot carry exactly is refused,
    and the message says why.
  - It first runs C(ospick-inspect --json -- --no-restart ARGUMENT) in C(chdir). When ospick would
    refuse (no device, a broken chain, a parm string too small, ...), the task fails with ospick's
    own message and exit status and nothing is written. When the selection is already stored and
    ospick would write no new byte, nothing runs and the task reports no change.
  - Otherwise it runs C(ospick --no-restart ARGUMENT), requires exit status 0 and ospick's
    message C(Selection stored; it takes effect at the next boot.), reads the data area again and
    fails unless the stored selection is the one asked for.
  - It never restarts the host. Restart it afterwards with M(ansible.builtin.reboot).
  - Strings from the disk in the return values hold one code point per byte (Latin-1), as the
    inspector reports them.
version_added: 0.1.0
author:
  - ospick developers (!UNKNOWN)
options:
  entry:
    description:
      - The number of the menu entry to start, 1 to 253.
      - 254 and 255 are refused, since ospick would store them as the selector bytes 0xFE of
        "next" and 0xFF of "by description".
      - Exactly one of C(entry), C(next) and C(description) is given.
    type: int
  next:
    description:
      - C(true) starts the entry after the current one (ospick's C(/Next)).
    type: bool
  description:
    description:
      - The description of the entry to start, at most 25 bytes in UTF-8.
      - Refused when ospick would read it as something else, namely as a number (it begins,
        after blanks, with a sign or digits whose value's low 8 bits are not zero, like
        C(7 Days)), as C(/Next) (its first five characters are C(/NEXT) in any case), or as an
        option (it begins with C(--), or C(-) and a letter, or is C(/?)); and when it holds the
        ims switch C(/ims=) or C(/IMS=).
    type: str
  ims:
    description:
      - An image file name stored with the selection, at most 8 bytes, without C(.).
      - Without it, ospick stores an empty ims name where the parm string holds the field.
    type: str
  ospick_path:
    description:
      - The absolute path of C(ospick).
      - Default, the first C(ospick) found on C(PATH), then in C(/usr/sbin) and C(/usr/local/sbin).
    type: path
notes:
  - The request goes to ospick as one argument, C(--no-restart) before it, so that no join of
    several arguments changes it. It is the decimal entry number, C(/Next) or the description,
    followed by C(/ims=) and the ims name when C(ims) is given.
  - Supports check mode (nothing is written; the result says what would change) and diff mode
    (the stored selection before and after, as text).
requirements:
  - ospick and ospick-inspect on the host, run as a user that may open the disk for reading and
    writing.
seealso:
  - module: ospick.boot.next_boot_info
  - module: ansible.builtin.reboot
extends_documentation_fragment:
  - ospick.boot.common
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
  platform:
    platforms: posix
'''

EXAMPLES = r'''
- name: Start entry 3 at the next boot
  ospick.boot.next_boot:
    chdir: /root/bootpick
    entry: 3

- name: Start the entry described as "Windows", with an image file name
  ospick.boot.next_boot:
    chdir: /root/bootpick
    description: Windows
    ims: rescue

- name: Start the entry after the current one
  ospick.boot.next_boot:
    chdir: /root/bootpick
    next: true
  register: next_boot

- name: Restart into it
  ansible.builtin.reboot:
  when: next_boot is changed
'''

RETURN = r'''
changed:
  description: Whether the selection was stored (in check mode, whether it would be).
  returned: always
  type: bool
device:
  description: The device or image that C(drvmap.inf) names, as the inspector reports it.
  returned: always
  type: str
  sample: /dev/sda
before:
  description: The stored selection before the task, the inspector's C(selection) object.
  returned: success
  type: dict
  contains:
    selector:
      description: The selector byte.
      type: int
    offset:
      description: Where the selector byte lies on the disk.
      type: int
    kind:
      description: C(entry_number), C(next_entry) (0xFE), C(by_description) (0xFF) or C(none) (0).
      type: str
    entry_number:
      description: The entry number, for C(entry_number); else null.
      type: int
    description:
      description: The description field up to its first zero byte; null outside the parm string.
      type: str
    ims_name:
      description: The ims name field up to its first zero byte; null outside the parm string.
      type: str
  sample:
    selector: 255
    offset: 877
    kind: by_description
    entry_number: null
    description: Windows
    ims_name: ""
after:
  description:
    - The stored selection after the task, read again from the disk; in check mode, as it would be
      stored. Same keys as C(before).
  returned: success
  type: dict
changes:
  description: The bytes that ospick writes with a new value (none when nothing changes).
  returned: success
  type: list
  elements: dict
  sample: [{offset: 877, before: 3, after: 254}]
rc:
  description: ospick's exit status, when ospick refuses the request or fails.
  returned: failure
  type: int
  sample: 4
outcome:
  description: The outcome that the inspector names for a refusal, such as C(not_found_mdt).
  returned: failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ospick.boot.plugins.module_utils.ospick import (
    COMMON_ARGUMENT_SPEC, STORED_MESSAGE, RequestRefused, build_request, check_directory, find_program,
    inspect, parsed_as_asked, run_program, selection_after, selection_holds, selection_text)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            COMMON_ARGUMENT_SPEC,
            entry=dict(type='int'),
            next=dict(type='bool'),
            description=dict(type='str'),
            ims=dict(type='str'),
            ospick_path=dict(type='path'),
        ),
        mutually_exclusive=[('entry', 'next', 'description')],
        required_one_of=[('entry', 'next', 'description')],
        supports_check_mode=True,
    )
    params = module.params
    try:
        request = build_request(entry=params['entry'], next_entry=params['next'],
                                description=params['description'], ims=params['ims'])
    except RequestRefused as refusal:
        module.fail_json(msg=str(refusal))

    chdir = params['chdir']
    check_directory(module, chdir)
    inspector = find_program(module, params['ospick_inspect_path'], 'ospick-inspect')
    ospick = find_program(module, params['ospick_path'], 'ospick')
    arguments = request.ospick_arguments()

    report = inspect(module, inspector, chdir, arguments)
    dry_run = report.get('dry_run') or {}
    device = report.get('device')
    if dry_run.get('outcome') != 'stored':
        module.fail_json(msg=dry_run.get('message') or 'ospick would not store the selection',
                         rc=dry_run.get('exit_status'), outcome=dry_run.get('outcome'), device=device)
    if not parsed_as_asked(dry_run.get('request'), request):
        module.fail_json(msg='ospick would read the arguments as another request than the one asked for',
                         request=dry_run.get('request'), device=device)

    before = report['selection']
    changes = dry_run.get('changes') or []
    result = dict(changed=False, device=device, before=before, after=before, changes=changes)
    if not changes and selection_holds(report, request):
        module.exit_json(**result)

    result['changed'] = True
    if module.check_mode:
        result['after'] = selection_after(report, request)
    else:
        rc, out, err = run_program(module, [ospick] + arguments, chdir)
        message = out.decode('latin-1').strip('\n')
        if rc != 0 or out != b'\n' + STORED_MESSAGE.encode('ascii') + b'\n':
            module.fail_json(msg=message or 'ospick failed', rc=rc, device=device,
                             stderr=err.decode('utf-8', 'replace'))
        stored = inspect(module, inspector, chdir, arguments)
        result['after'] = stored.get('selection')
        if not selection_holds(stored, request) or (stored.get('dry_run') or {}).get('changes'):
            module.fail_json(msg='the selection read back from %s is not the one asked for' % device,
                             **result)
    if module._diff:
        result['diff'] = dict(before_header='%s (stored selection)' % device, before=selection_text(before),
                              after_header='%s (stored selection)' % device,
                              after=selection_text(result['after']))
    module.exit_json(**result)


if __name__ == '__main__':
    main()
