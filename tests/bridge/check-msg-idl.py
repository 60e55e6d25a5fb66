#!/usr/bin/env python3
"""The swarmlink_msgs .msg files and the IDL the bridge is built from must describe the same types:
the same fields, in the same order, with the types ROS 2 maps them to on DDS. A ROS 2 node builds
its messages from the .msg files, the bridge from the IDL; a difference between them breaks the
wire format silently.

    check-msg-idl.py MSG_DIR IDL_FILE
"""
import pathlib
import re
import sys

PRIMITIVES = {
    "bool": "boolean", "byte": "octet", "char": "uint8", "float32": "float", "float64": "double",
    "int8": "int8", "uint8": "uint8", "int16": "int16", "uint16": "uint16", "int32": "int32",
    "uint32": "uint32", "int64": "int64", "uint64": "uint64", "string": "string",
}


def idl_type(msg_type, package):
    if msg_type in PRIMITIVES:
        return PRIMITIVES[msg_type]
    if msg_type == "Header":
        msg_type = "std_msgs/Header"
    pkg, name = msg_type.split("/") if "/" in msg_type else (package, msg_type)
    return f"{pkg}::msg::dds_::{name}_"


def msg_fields(path, package):
    fields = []
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line or "=" in line:  # comments and constants
            continue
        msg_type, name = line.split()[:2]
        match = re.fullmatch(r"(.+?)\[(\d*)\]", msg_type)
        if match and match.group(2):
            fields.append((idl_type(match.group(1), package), name, match.group(2)))
        elif match:
            fields.append((f"sequence<{idl_type(match.group(1), package)}>", name, ""))
        else:
            fields.append((idl_type(msg_type, package), name, ""))
    return fields


def idl_structs(text):
    structs = {}
    for match in re.finditer(r"struct\s+(\w+)_\s*\{(.*?)\};", text, re.S):
        fields = []
        for member in match.group(2).split(";"):
            member = member.strip()
            if not member:
                continue
            decl = re.fullmatch(r"(.+?)\s+(\w+)(?:\[(\d+)\])?", member, re.S)
            fields.append((" ".join(decl.group(1).split()), decl.group(2), decl.group(3) or ""))
        structs[match.group(1)] = fields
    return structs


def main():
    msg_dir, idl_file = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    structs = idl_structs(idl_file.read_text())
    messages = sorted(msg_dir.glob("*.msg"))
    failures = []
    for msg in messages:
        expected = msg_fields(msg, "swarmlink_msgs")
        actual = structs.pop(msg.stem, None)
        if actual is None:
            failures.append(f"{msg.name}: no struct {msg.stem}_ in {idl_file.name}")
        elif actual != expected:
            failures.append(f"{msg.name}: .msg says {expected}\n  IDL says {actual}")
    failures += [f"{idl_file.name}: {name}_ has no .msg file" for name in structs]
    for failure in failures:
        print("FAIL:", failure)
    if not messages:
        failures.append("no .msg files")
    if failures:
        return 1
    print(f"{len(messages)} messages: .msg and IDL agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
