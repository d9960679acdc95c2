#!/usr/bin/env python3
"""Reads clang-tidy's report of reference coroutine parameters on stdin and
prints the real findings; exits 1 when there is one.

clang-tidy 16 reports every reference parameter written inside a coroutine's
body as well: those of lambdas that are no coroutines, and the implicit copy
constructors of local classes and closures. A finding is kept only when its
parameter list belongs to a function or lambda that returns a task
(rt::Task, asio::awaitable), before its name or after its parameters, which
is how every coroutine here is declared.
"""
import os
import re
import sys

FINDING = re.compile(r"^(/.*?):(\d+):(\d+): (?:error|warning): coroutine parameters should not be references")
COROUTINE_TYPE = re.compile(r"\b(Task|awaitable)\s*<")


def enclosing_list(text, at):
    """The offsets of the parentheses around `at`, or None."""
    depth = 0
    braces = 0  # a default argument's braces, as in `Options o = {}`
    i = at
    while i >= 0:
        c = text[i]
        if c == ")":
            depth += 1
        elif c == "(":
            if depth == 0:
                break
            depth -= 1
        elif c == "}":
            braces += 1
        elif c == "{" and braces > 0:
            braces -= 1
        elif c in "{;" and depth == 0:
            return None
        i -= 1
    if i < 0:
        return None
    depth = 0
    j = i
    while j < len(text):
        c = text[j]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i, j
        j += 1
    return None


def coroutine_parameter(text, at):
    """"function(parameter)" when the parameter at `at` is a coroutine's."""
    around = enclosing_list(text, at)
    if around is None:
        return None
    open_at, close_at = around
    head_start = max(text.rfind(";", 0, open_at), text.rfind("}", 0, open_at),
                     text.rfind("{", 0, open_at))
    head = text[head_start + 1:open_at]
    # What follows the list up to the body or the end of the declaration: a
    # trailing return type is there.
    ends = [i for i in (text.find("{", close_at), text.find(";", close_at)) if i >= 0]
    tail = text[close_at + 1:min(ends) if ends else len(text)]
    trailing = re.search(r"->(.*)$", tail, re.S)
    if head.rstrip().endswith("]"):
        # A lambda: a coroutine when its return type, after the list, is a task.
        if not COROUTINE_TYPE.search(tail):
            return None
        name = "lambda"
    else:
        # A named function; a parenthesis after a type (std::function<R(A&)>)
        # is a function type, no parameter list.
        called = re.search(r"([\w:~]+)\s*$", head)
        if not called:
            return None
        if not COROUTINE_TYPE.search(head) and not (trailing and
                                                     COROUTINE_TYPE.search(trailing.group(1))):
            return None
        name = called.group(1)
    # The parameter's name ends it, before a default or the next parameter.
    depth = 0
    end = at
    while end < close_at:
        c = text[end]
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        elif c in ",=" and depth == 0:
            break
        end += 1
    words = re.findall(r"\w+", text[at:end])
    return f"{name}({words[-1] if words else ''})"


def main():
    sources = {}
    seen = set()
    found = 0
    for line in sys.stdin:
        m = FINDING.match(line)
        if not m:
            continue
        path, row, col = m.group(1), int(m.group(2)), int(m.group(3))
        if (path, row, col) in seen:
            continue
        seen.add((path, row, col))
        if path not in sources:
            with open(path, encoding="utf-8", errors="replace") as f:
                sources[path] = f.read().split("\n")
        lines = sources[path]
        text = "\n".join(lines)
        at = sum(len(l) + 1 for l in lines[:row - 1]) + col - 1
        key = coroutine_parameter(text, at)
        if key is None:
            continue
        found += 1
        print(f"{os.path.relpath(path)}:{row}:{col}: coroutine {key} takes a reference: take a "
              "value or a shared_ptr")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
