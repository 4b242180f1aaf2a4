#!/usr/bin/env python3
"""Reads a callgrind output file of the core and prints three numbers: the instructions of
the whole run, the relay loop's own instructions (Instance::pump's coroutine body, without what
it calls), and how many reads that loop made (its calls of a stream's readNow)."""
import re
import sys


def main(path):
    names = {}
    fn = cfn = ''
    total = pump_self = reads = 0
    after_calls = False
    ref = re.compile(r'\((\d+)\)(?: (.*))?')

    def name(text):
        m = ref.match(text)
        if not m:
            return text
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), '')

    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('totals:'):
                total = int(line.split()[1])
            elif line.startswith('fn='):
                fn = name(line[3:])
                after_calls = False
            elif line.startswith('cfn='):
                cfn = name(line[4:])
            elif line.startswith('calls='):
                if 'Instance::pump' in fn and '.actor' in fn and '::readNow(' in cfn:
                    reads += int(line[6:].split()[0])
                after_calls = True
            elif line[:1].isdigit() or line[:1] in '+-*':
                if after_calls:  # the inclusive cost of the call just named
                    after_calls = False
                    continue
                parts = line.split()
                if len(parts) > 1 and 'Instance::pump' in fn and '.actor' in fn:
                    pump_self += int(parts[-1])
    print(total, pump_self, reads)


if __name__ == '__main__':
    main(sys.argv[1])
