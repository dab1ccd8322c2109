#!/usr/bin/python3
"""Validates JSON documents against a JSON Schema (draft 2020-12).

    validate_json.py SCHEMA DOCUMENT...

Prints one line per invalid document (with the first few reasons) and exits
1 when any is invalid, 0 when all are valid, 3 when the jsonschema module (of
a version that knows draft 2020-12) is missing.  The schema itself is checked first.
"""
import json
import sys

try:
    import jsonschema
    from jsonschema import Draft202012Validator
except ImportError:
    print("the Python module jsonschema (with draft 2020-12) is not installed")
    sys.exit(3)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip())
        return 2
    with open(argv[0], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    bad = 0
    for path in argv[1:]:
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except ValueError as e:
            bad += 1
            print(f"{path}: not one JSON document: {e}")
            continue
        errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
        if errors:
            bad += 1
            print(f"{path}: {len(errors)} schema violations")
            for e in errors[:5]:
                where = "/".join(str(p) for p in e.absolute_path)
                print(f"  at /{where}: {e.message[:300]}")
    print(f"{len(argv) - 1} documents checked, {bad} invalid")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
