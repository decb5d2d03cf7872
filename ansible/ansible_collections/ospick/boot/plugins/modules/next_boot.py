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
  - It first runs C(ospick-inspect --json -- --no-restart ARGUMENT) in C(chdir). That dry run
    predicts ospick's outcome on the disk, its open for reading and writing and its write
    included. When ospick would fail (no C(drvmap.inf), a device it cannot open or write, a broken
    chain, a parm string too small, ...), the task fails with ospick's own message, followed by
    the reason and what to do, and with ospick's exit status in C(rc); nothing is written. It
    fails so in check mode as in a real run, also when the selection is already stored.
  - When the selection is already stored and ospick would write no new byte, nothing else runs
    and the task reports no change.
  - Otherwise it runs C(ospick --no-restart ARGUMENT), requires exit status 0 and ospick's
    message C(Selection stored; it takes effect at the next boot.), reads the data area again and
    fails unless the stored selection is the one asked for.
  - It never restarts the host. Restart it afterwards with M(ansible.builtin.reboot), on every
    host where this task succeeded (C(is succeeded)), whether it stored the selection now or
    found it stored, and on no host where it failed.
  - Its C(state) tells a failure that left the disk as it was (C(not_set)) from one after ospick
    started, whose result on the disk the task cannot vouch for (C(unknown)). A host whose result
    has no C(state) at all (unreachable, or its connection lost while the module ran) is unknown
    too, for ospick may have stored the selection there. Read such a host back, with this task in
    check mode or M(ospick.boot.next_boot_info), once it answers.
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
      - An image file name stored with the selection, at most 8 bytes, as it is stored, that is
        without C(.) and what follows. ospick's command line cuts the name off at its first C(.),
        so that C(ospick Linux/ims=rescue.img) stores C(rescue); give C(rescue) here. A name with
        C(.), such as C(rescue.img), is refused with that hint.
      - It needs an entry whose parm string is 50 bytes or longer.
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

- name: Start the entry after the current one on every host that can
  ospick.boot.next_boot:
    chdir: /root/bootpick
    next: true
  register: next_boot
  # A host whose disk ospick refuses keeps its disk untouched and is not
  # restarted below; the others go on.
  ignore_errors: true

- name: Restart every host whose stored selection is the one asked for
  # Stored now (changed) or by an earlier run (ok): both need the restart.
  ansible.builtin.reboot:
  when: next_boot is succeeded
'''

RETURN = r'''
changed:
  description: Whether the selection was stored (in check mode, whether it would be).
  returned: always
  type: bool
state:
  description:
    - What the disk holds now, for the request. C(set) when the disk holds the selection asked for,
      read back after ospick or found stored already.
    - C(not_set) when it does not and ospick was not started, so that the task wrote nothing and the
      disk is as it was (every refusal, every failure before ospick starts, and check mode where
      the selection would change).
    - C(unknown) when ospick was started and the task cannot vouch for what it left (killed at the
      timeout, a failed write, a read-back that disagrees); read the disk with
      M(ospick.boot.next_boot_info), or run this task again in check mode.
    - A task whose result lacks C(state) never heard from the module (an unreachable host, a
      connection lost while the module ran) is unknown too, and its disk may hold the selection.
  returned: always, but where Ansible's own check of the options fails the task
  type: str
  choices: [set, not_set, unknown]
  sample: set
device:
  description:
    - The device or image that C(drvmap.inf) names, as the inspector reports it.
    - null when C(drvmap.inf) names none, and when the task failed before the inspector ran (a
      refused request, a C(chdir) that is no directory, a program not found).
    - Missing only when Ansible's own check of the options fails the task (an option of the wrong
      type, more than one of C(entry), C(next) and C(description)).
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
way_back:
  description:
    - The request that stores C(before) again, planned by the inspector on the sectors as this
      request writes them and compared with the sectors as read; null where the disk holds no
      selection to go back to.
    - "C(result): C(restores) (every byte as read), C(differs) (the same selection, but the bytes in
      C(differing) would not be as read: bytes after a field's zero byte, or a description that
      this request wrote over a selection by entry number), or C(no_request) (no request stores it;
      C(reason) says why)."
    - C(options) holds the options of this module that store it again (C(entry), C(next),
      C(description), C(ims)), or null where they cannot carry it exactly. See the collection's
      README for a play that puts a fleet back.
  returned: success
  type: dict
  contains:
    result:
      description: C(restores), C(differs) or C(no_request).
      type: str
    arguments:
      description: ospick's arguments, C(--no-restart) first; null for C(no_request).
      type: list
      elements: str
    command:
      description: The command line as a shell takes it; null for C(no_request).
      type: str
    request:
      description: The request as ospick reads it (the keys of the inspector's C(request)).
      type: dict
    differing:
      description: The offsets of the bytes that would differ, for C(differs).
      type: list
      elements: int
    reason:
      description: Why no request stores it, for C(no_request).
      type: str
    options:
      description: This module's options that store it again, or null.
      type: dict
  sample:
    result: restores
    arguments: [--no-restart, 1/ims=old]
    command: ospick --no-restart 1/ims=old
    request: {kind: entry_number, entry_number: 1, description: "", ims_name: old}
    differing: []
    reason: null
    options: {entry: 1, ims: old}
request_warnings:
  description:
    - Where the request is likely not what was meant, from the inspector's dry run, each with a
      stable C(code) and a sentence (C(text)); also given as Ansible warnings, in check mode too,
      and in diff mode after the stored selection.
    - They can arise where the options are not refused, such as a description that ends in a
      blank, an empty one, or one that holds a misspelt ims switch.
    - One is not the request's doing, C(read_back_cache), where a cache on the machine may answer
      ospick's read-back after the write (see C(read_back) of next_boot_info).
  returned: always
  type: list
  elements: dict
  sample: [{code: description_ends_in_blank, text: "The description \"Linux \" ends in a blank, which ospick
    stores with it."}]
changes:
  description: The bytes that ospick writes with a new value (none when nothing changes).
  returned: success
  type: list
  elements: dict
  sample: [{offset: 877, before: 3, after: 254}]
rc:
  description:
    - ospick's exit status, when ospick refuses the request or fails (in check mode, the status
      the dry run predicts).
    - "C(msg) is then ospick's message, followed by the reason and the fix where the inspector's
      report tells them, such as C(Unable to open device.: no drvmap.inf in /root/bootpick: write
      one there ...)."
  returned: failure
  type: int
  sample: 4
timed_out:
  description: true when a program was still running after C(timeout) seconds and was killed.
  returned: failure
  type: bool
outcome:
  description: The outcome that the inspector names for a refusal, such as C(not_found_mdt).
  returned: failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.ospick.boot.plugins.module_utils.ospick import (
    COMMON_ARGUMENT_SPEC, STORED_MESSAGE, Failure, RequestRefused, build_request, check_common_options,
    find_program, inspect, parsed_as_asked, run_program, selection_after, selection_holds, selection_text,
    warnings_text, way_back_result, with_problem, without_way_back)

# What ospick's own failure means when its dry run a moment before found
# nothing in the way, by its exit status.
RUN_FAILURE = {
    5: ('the write, the flush or the read-back failed, or the sectors read back differ from those written; '
        'the disk may hold part of the write: the kernel log (dmesg) may say why'),
}
KILLED_DURING_RUN = ('; a write it had begun may be incomplete: read the disk with ospick.boot.next_boot_info '
                     'before a restart')


def store(module, result):
    params = module.params
    try:
        request = build_request(entry=params['entry'], next_entry=params['next'],
                                description=params['description'], ims=params['ims'])
    except RequestRefused as refusal:
        raise Failure(str(refusal))
    check_common_options(params)
    chdir, timeout = params['chdir'], params['timeout']
    inspector = find_program(params['ospick_inspect_path'], 'ospick-inspect')
    ospick = find_program(params['ospick_path'], 'ospick')
    arguments = request.ospick_arguments()

    report = inspect(inspector, chdir, timeout, arguments)
    dry_run = report.get('dry_run') or {}
    device = result['device'] = report.get('device')
    outcome = dry_run.get('outcome')
    # A request likely not meant: said in every mode, check mode included.
    result['request_warnings'] = dry_run.get('warnings') or []
    for warning in result['request_warnings']:
        module.warn('%s (%s)' % (warning.get('text'), warning.get('code')))
    if outcome != 'stored':
        # Check mode ends here too: the dry run predicts ospick's open for
        # writing and its write, so a host fails in check mode wherever the
        # real run would fail.
        raise Failure(with_problem(dry_run.get('message') or 'ospick would not store the selection', dry_run),
                      rc=dry_run.get('exit_status'), outcome=outcome)
    if not parsed_as_asked(dry_run.get('request'), request):
        raise Failure('ospick would read the arguments as another request than the one asked for',
                      request=dry_run.get('request'))

    # The selection's own way back, planned on the disk as it is, goes: the
    # one that counts is planned on what this request writes.
    before = without_way_back(report['selection'])
    changes = dry_run.get('changes') or []
    # The way back is planned on what this request would write: the request
    # that gives `before` back.
    result.update(before=before, after=before, changes=changes, way_back=way_back_result(dry_run.get('way_back')))
    if not changes and selection_holds(report, request):
        result['state'] = 'set'
        return

    result['changed'] = True
    if module.check_mode:
        result['after'] = selection_after(report, request)
    else:
        # From here on a failure may leave anything on the disk.
        result['state'] = 'unknown'
        rc, out, err = run_program('ospick', [ospick] + arguments, chdir, timeout, KILLED_DURING_RUN)
        message = out.decode('latin-1').strip('\n')
        # After its message ospick names what it replaced and the way back.
        if rc != 0 or not out.startswith(b'\n' + STORED_MESSAGE.encode('ascii') + b'\n'):
            reason = RUN_FAILURE.get(rc)
            raise Failure('%s: %s' % (message, reason) if message and reason else message or 'ospick failed',
                          rc=rc, stderr=err.decode('utf-8', 'replace'))
        stored = inspect(inspector, chdir, timeout, arguments)
        result['after'] = without_way_back(stored.get('selection'))
        if not selection_holds(stored, request) or (stored.get('dry_run') or {}).get('changes'):
            raise Failure('the selection read back from %s is not the one asked for' % device)
        result['state'] = 'set'
    if module._diff:
        result['diff'] = dict(before_header='%s (stored selection)' % device, before=selection_text(before),
                              after_header='%s (stored selection)' % device,
                              after=selection_text(result['after']) + warnings_text(result['request_warnings']))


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
    result = dict(changed=False, device=None, state='not_set', request_warnings=[])
    try:
        store(module, result)
    except Failure as failure:
        result.update(failure.values)
        module.fail_json(msg=failure.msg, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
