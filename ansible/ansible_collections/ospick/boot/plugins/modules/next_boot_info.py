#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The ospick developers
# SPDX-License-Identifier: MIT
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: next_boot_info
short_description: Read the boot manager's data area and the stored one-shot selection
description:
  - Runs C(ospick-inspect --json) in C(chdir) and returns its report for the disk that
    C(drvmap.inf) there maps to BIOS drive 0x80 (the same disk that ospick would write), read-only.
  - A disk that ospick would refuse (no device, a broken chain) is reported with the outcome,
    message and exit status that ospick would give; the task itself fails only when the
    inspector cannot be run or gives no report.
  - Strings from the disk hold one code point per byte (Latin-1).
version_added: 0.1.0
author:
  - ospick developers (!UNKNOWN)
requirements:
  - ospick-inspect on the host, run as a user that may read the disk.
seealso:
  - module: ospick.boot.next_boot
extends_documentation_fragment:
  - ospick.boot.common
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: It only reads, in check mode as in a normal run.
  diff_mode:
    support: none
  platform:
    platforms: posix
'''

EXAMPLES = r'''
- name: Read the stored selection
  ospick.boot.next_boot_info:
    chdir: /root/bootpick
  register: boot

- name: Show it
  ansible.builtin.debug:
    msg: "{{ boot.report.selection.kind }} {{ boot.report.selection.entry_number }}"
  when: boot.report.outcome == 'found'
'''

RETURN = r'''
report:
  description:
    - The inspector's JSON report, with the keys that C(ospick-inspect(8)) documents.
  returned: always
  type: dict
  contains:
    device:
      description: The device or image read; null when C(drvmap.inf) is missing or maps no drive 0x80.
      type: str
    device_from_drive_map:
      description: Whether the path came from C(drvmap.inf).
      type: bool
    outcome:
      description:
        - C(found), or the failure that ospick would report, such as C(open_failed) or
          C(not_found_mdt).
      type: str
    message:
      description: ospick's message for the failure; null when found.
      type: str
    exit_status:
      description: ospick's exit status for the failure; null when found.
      type: int
    header:
      description: offset, sector, sector_count and write_back_sectors of the header; null unless found.
      type: dict
    mpt:
      description: offset and record_count of the MPT; null unless found.
      type: dict
    mbft:
      description: offset and record_count of the MBFT; null unless found.
      type: dict
    mdt:
      description: offset and record_count of the MDT; null unless found.
      type: dict
    entry:
      description: offset and parm_length of the EMBRL entry; null unless found.
      type: dict
    selection:
      description:
        - The stored selection, with selector, offset, kind, entry_number, description and
          ims_name, as C(before) of M(ospick.boot.next_boot).
      type: dict
  sample:
    device: disk.img
    device_from_drive_map: true
    outcome: found
    message: null
    exit_status: null
    header: {offset: 512, sector: 1, sector_count: 63, write_back_sectors: 63}
    mpt: {offset: 530, record_count: 2}
    mbft: {offset: 596, record_count: 3}
    mdt: {offset: 708, record_count: 3}
    entry: {offset: 806, parm_length: 60}
    selection: {selector: 3, offset: 877, kind: entry_number, entry_number: 3, description: Linux, ims_name: ""}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ospick.boot.plugins.module_utils.ospick import (
    COMMON_ARGUMENT_SPEC, check_directory, find_program, inspect)


def main():
    module = AnsibleModule(
        argument_spec=COMMON_ARGUMENT_SPEC,
        supports_check_mode=True,
    )
    chdir = module.params['chdir']
    check_directory(module, chdir)
    inspector = find_program(module, module.params['ospick_inspect_path'], 'ospick-inspect')
    module.exit_json(changed=False, report=inspect(module, inspector, chdir))


if __name__ == '__main__':
    main()
