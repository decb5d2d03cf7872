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
    type: path
    required: true
  ospick_inspect_path:
    description:
      - The absolute path of C(ospick-inspect).
      - Default, the first C(ospick-inspect) found on C(PATH), then in C(/usr/sbin) and
        C(/usr/local/sbin).
    type: path
'''
