#!/usr/bin/python3
"""Checks that a file holds valid Prometheus text exposition format.

Usage: check_prometheus_text.py FILE

Two checks, both must pass:
  1. a strict line grammar of the text format (metric and label names,
     label value escapes, sample values and time stamps, HELP and TYPE lines,
     one TYPE per family, given before the family's samples);
  2. the parser of the Prometheus Python client, which must read every
     family without an error.
Prints every problem and exits 1 when there is one.
"""

import re
import sys

from prometheus_client.parser import text_string_to_metric_families

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL_NAME = r"[a-zA-Z_][a-zA-Z0-9_]*"
LABEL_VALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
LABEL = LABEL_NAME + r"=" + LABEL_VALUE
LABELS = r"\{(?:" + LABEL + r"(?:," + LABEL + r")*,?)?\}"
FLOAT = r"(?:[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?Inf|NaN)"
SAMPLE = re.compile(
    r"^(" + NAME + r")[ \t]*(" + LABELS + r")?[ \t]+" + FLOAT + r"(?:[ \t]+-?\d+)?[ \t]*$")
HELP = re.compile(r"^# HELP (" + NAME + r")(?: (?:[^\\\n]|\\[\\n])*)?$")
TYPE = re.compile(r"^# TYPE (" + NAME + r") (counter|gauge|histogram|summary|untyped)$")
SUFFIXES = {"histogram": ("_bucket", "_sum", "_count"), "summary": ("_sum", "_count")}


def family_of(sample_name, types):
    if sample_name in types:
        return sample_name
    for family, kind in types.items():
        for suffix in SUFFIXES.get(kind, ()):
            if sample_name == family + suffix:
                return family
    return None


def check_grammar(text):
    problems = []
    types = {}
    seen_samples = set()
    for number, line in enumerate(text.split("\n"), 1):
        if line == "":
            continue
        if line.startswith("# HELP "):
            if not HELP.match(line):
                problems.append("line %d: bad HELP line: %r" % (number, line))
            continue
        if line.startswith("# TYPE "):
            match = TYPE.match(line)
            if not match:
                problems.append("line %d: bad TYPE line: %r" % (number, line))
                continue
            family = match.group(1)
            if family in types:
                problems.append("line %d: second TYPE for %s" % (number, family))
            if family in seen_samples:
                problems.append("line %d: TYPE of %s after its samples" % (number, family))
            types[family] = match.group(2)
            continue
        if line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if not match:
            problems.append("line %d: bad sample line: %r" % (number, line))
            continue
        family = family_of(match.group(1), types)
        seen_samples.add(family or match.group(1))
        if family is not None and types[family] == "histogram" and match.group(1).endswith(
                "_bucket") and 'le="' not in (match.group(2) or ""):
            problems.append("line %d: histogram bucket without le: %r" % (number, line))
    return problems, types


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    problems, types = check_grammar(text)
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises plain ValueErrors
        problems.append("parser: %s: %s" % (type(error).__name__, error))
        families = []
    else:
        parsed = {family.name for family in families if family.type != "unknown"}
        for family in types:
            # The client names counter families without a "_total" suffix.
            if family not in parsed and family.removesuffix("_total") not in parsed:
                problems.append("parser did not read the family %s" % family)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("ok: %d families, %d samples" % (len(families), sum(len(f.samples) for f in families)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
