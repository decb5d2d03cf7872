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
  - A disk that ospick would refuse (no C(drvmap.inf), no device, a device it cannot write, a
    broken chain) is reported, not failed, with the outcome, message and exit status that ospick
    would give and, in C(problem), that message with the reason and the fix.
  - The task fails only when it cannot run the inspector where ospick would run, that is when
    C(chdir) is not the absolute path of a directory, or C(ospick-inspect) is not found, cannot
    start, is still running after C(timeout) seconds (it is killed then), or gives no report.
  - Strings from the disk hold one code point per byte (Latin-1).
  - With C(scan=true) it also runs C(ospick-inspect --scan --json) and returns the list of every
    disk of the host with what each holds and the C(drvmap.inf) line that names each disk holding
    the data, so that a fleet's maps can be checked before the first M(ospick.boot.next_boot) run.
version_added: 0.1.0
author:
  - ospick developers (!UNKNOWN)
requirements:
  - ospick-inspect on the host, run as a user that may read the disk.
seealso:
  - module: ospick.boot.next_boot
options:
  scan:
    description:
      - Also read every whole disk of the host, each read-only, all at once and within 5 seconds, and
        return the list in C(scan). A host where no disk holds the data does not fail, nor one where
        none of the disks the scan could read does (status 2).
    type: bool
    default: false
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

- name: Say what to fix where ospick could not store a selection
  ansible.builtin.debug:
    msg: "{{ boot.problem }}"
  when: boot.problem is not none

- name: Find the disks that hold the data, and check the map
  ospick.boot.next_boot_info:
    chdir: /root/bootpick
    scan: true
  register: disks

- name: Show the drvmap.inf line of each disk that holds the data
  ansible.builtin.debug:
    msg: "{{ disks.scan.disks | selectattr('outcome', 'eq', 'found') | map(attribute='drive_map_line.line') }}"
'''

RETURN = r'''
problem:
  description:
    - "What keeps ospick from storing a selection on this disk, as ospick's message followed by the
      reason and the fix, such as C(Unable to open device.: no drvmap.inf in /root/bootpick: write
      one there ...); null when nothing does."
    - It comes from a dry run of the request that writes the fewest bytes
      (C(ospick --no-restart /Next)), so it covers everything that refuses every request, namely
      the device, its open for writing, the walk, a parm string too small for any selection, an entry
      past the sectors written back, a read-only device, a loop device over an immutable file. A request may still be refused where this
      one is not, for example an ims name on an entry whose parm string is shorter than 50 bytes.
  returned: always
  type: str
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
    drive_map:
      description:
        - How C(drvmap.inf) in C(chdir) was read, with C(found) (false when it could not be opened),
          C(error) (null, or C(errno) and C(text) of the failed open) and C(maps_drive_0x80).
      type: dict
    open_error:
      description:
        - null, or why ospick cannot open the device, with C(errno) (such as C(EACCES)), C(text), and
          C(for) (C(reading), or C(reading and writing) when only ospick's open for writing would
          fail).
      type: dict
    writable:
      description:
        - Whether ospick could open the device for reading and writing and write it; null without a
          device.
      type: bool
    read_only_device:
      description: true for a block device that the kernel holds read-only; null when nothing was opened.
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
    immutable_backing_file:
      description:
        - true for a loop device whose backing file is immutable, so that ospick's write fails; null
          when nothing was opened.
      type: bool
    read_back:
      description:
        - How ospick's read-back after its write would go on this disk, and whether a page cache may
          still answer it (see READ-BACK in C(ospick(8))); null when the sectors were not read.
        - C(path) (C(direct), C(through_the_page_cache) or C(none)), C(block_size) (of a direct
          read, or null), C(dropped_first) (C(file), C(backing_file) or null), C(loop) (for a loop
          device C(backing_file), C(reached) and C(direct_io), else null), C(journalled_data),
          C(cache_may_answer), C(cache_reason) (such as C(loop_without_direct_io), or null) and
          C(cache_reason_text).
      type: dict
  sample:
    device: disk.img
    device_from_drive_map: true
    drive_map: {found: true, error: null, maps_drive_0x80: true}
    open_error: null
    writable: true
    read_only_device: false
    outcome: found
    message: null
    exit_status: null
    header: {offset: 512, sector: 1, sector_count: 63, write_back_sectors: 63}
    mpt: {offset: 530, record_count: 2}
    mbft: {offset: 596, record_count: 3}
    mdt: {offset: 708, record_count: 3}
    entry: {offset: 806, parm_length: 60}
    selection: {selector: 3, offset: 877, kind: entry_number, entry_number: 3, description: Linux, ims_name: ""}
    immutable_backing_file: false
    read_back:
      path: direct
      block_size: 65536
      dropped_first: file
      loop: null
      journalled_data: false
      cache_may_answer: false
      cache_reason: null
      cache_reason_text: null
scan:
  description:
    - The scan's JSON report, with the keys that C(ospick-inspect(8)) documents under SCAN.
  returned: when C(scan=true)
  type: dict
  contains:
    disks:
      description:
        - One object per disk of C(/sys/block) (RAM disks and free loop devices left out), in the
          order of their names. Each has name, device, dev, size, removable, read_only_device,
          model, serial, loop_backing_file, by_id, by_path, outcome (C(found), a failure that
          ospick would report, C(no_medium) or C(not_answering)), message, exit_status, header,
          mpt, mbft, mdt, entry, selection (as in C(report)), error, reason, and drive_map_line
          (line, link, stable, commands) for a disk that holds the data.
      type: list
      elements: dict
    found:
      description: The names of the disks that hold the data.
      type: list
      elements: str
    drive_map:
      description:
        - C(drvmap.inf) in I(chdir) (found, error, maps_drive_0x80), the path it maps drive 0x80 to
          (device), and the name of the disk that path is (disk), or null.
      type: dict
    deadline_seconds:
      description: How long the disks may take to answer, all at once.
      type: int
    exit_status:
      description:
        - 0 when at least one disk holds the data, 4 when none does, 2 when none of those it read does and
          it could not read them all (a disk not opened or not answering).
      type: int
  sample:
    disks:
      - name: sda
        device: /dev/sda
        dev: "8:0"
        size: 500107862016
        removable: false
        read_only_device: false
        model: Samsung SSD 860
        serial: null
        loop_backing_file: null
        by_id: [/dev/disk/by-id/ata-Samsung_SSD_860_EVO_500GB_S3Z1NB0K123456A]
        by_path: [/dev/disk/by-path/pci-0000:00:17.0-ata-1]
        outcome: found
        message: null
        exit_status: null
        header: {offset: 512, sector: 1, sector_count: 63, write_back_sectors: 63}
        mpt: {offset: 530, record_count: 2}
        mbft: {offset: 596, record_count: 3}
        mdt: {offset: 708, record_count: 3}
        entry: {offset: 806, parm_length: 60}
        selection: {selector: 3, offset: 877, kind: entry_number, entry_number: 3, description: Linux, ims_name: ""}
        error: null
        reason: null
        drive_map_line:
          line: 80=bootdisk
          link: {name: bootdisk, target: /dev/disk/by-id/ata-Samsung_SSD_860_EVO_500GB_S3Z1NB0K123456A}
          stable: true
          commands:
            - '[ -L bootdisk ] || [ ! -e bootdisk ] && ln -sfn
              /dev/disk/by-id/ata-Samsung_SSD_860_EVO_500GB_S3Z1NB0K123456A bootdisk &&
              printf ''80=bootdisk\n'' > drvmap.inf'
    found: [sda]
    drive_map: {found: true, error: null, maps_drive_0x80: true, device: bootdisk, disk: sda}
    deadline_seconds: 5
    exit_status: 0
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ospick.boot.plugins.module_utils.ospick import (
    COMMON_ARGUMENT_SPEC, LEAST_REQUEST, Failure, check_common_options, disk_problem, find_program, inspect,
    scan)


def main():
    module = AnsibleModule(
        argument_spec=dict(COMMON_ARGUMENT_SPEC, scan=dict(type='bool', default=False)),
        supports_check_mode=True,
    )
    params = module.params
    try:
        check_common_options(params)
        inspector = find_program(params['ospick_inspect_path'], 'ospick-inspect')
        # The dry run tells what keeps ospick from storing a selection; the
        # report without it is what ospick-inspect --json alone prints.
        report = inspect(inspector, params['chdir'], params['timeout'], LEAST_REQUEST)
        scanned = scan(inspector, params['chdir'], params['timeout']) if params['scan'] else None
    except Failure as failure:
        module.fail_json(msg=failure.msg, **failure.values)
    problem = disk_problem(report)
    report.pop('dry_run', None)
    result = dict(changed=False, report=report, problem=problem)
    if scanned is not None:
        result['scan'] = scanned
    module.exit_json(**result)


if __name__ == '__main__':
    main()
