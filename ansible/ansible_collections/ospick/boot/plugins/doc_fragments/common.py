# -*- coding: utf-8 -*-
# Copyright (c) 2026 The ospick developers
# SPDX-License-Identifier: MIT
from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    # The options that every module of the collection takes.
    DOCUMENTATION = r'''
options:
  chdir:
    description:
      - The absolute path of the directory that holds C(drvmap.inf). The programs run in it.
      - A relative path is refused, and a path that is not a directory fails the host, since
        ospick reads C(drvmap.inf) from its working directory and no other.
    type: path
    required: true
  ospick_inspect_path:
    description:
      - The absolute path of C(ospick-inspect).
      - Default, the first C(ospick-inspect) found on C(PATH), then in C(/usr/sbin) and
        C(/usr/local/sbin).
    type: path
  timeout:
    description:
      - The seconds that each program the module runs (C(ospick-inspect), C(ospick)) may take.
      - A program still running then is killed, with every process it started, and the host fails
        with a message that names the program and the timeout. ospick killed during its write may
        leave part of the sectors written; the message says so.
    type: int
    default: 60
'''
