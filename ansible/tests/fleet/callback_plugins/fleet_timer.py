# The wall time of each task of a play, from its start to the next one's
# (or to the recap), written as JSON to $OSPICK_FLEET_TIMES: the SSH fleet's
# measure of next_boot against ping.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = '''
    name: fleet_timer
    type: aggregate
    short_description: the wall time of each task, for the fleet test
    description:
      - Writes the seconds from each task's start to the next task's to the file that
        OSPICK_FLEET_TIMES names.
'''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'fleet_timer'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.times = []
        self.current = None

    def _close(self):
        if self.current is not None:
            name, started = self.current
            self.times.append([name, time.monotonic() - started])
            self.current = None

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._close()
        self.current = (task.get_name(), time.monotonic())

    def v2_playbook_on_stats(self, stats):
        self._close()
        with open(os.environ['OSPICK_FLEET_TIMES'], 'w') as f:
            json.dump(self.times, f)
