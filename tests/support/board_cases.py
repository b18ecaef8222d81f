"""Lists the cases of a board test script, one a line, for CMake to register:

    /usr/bin/python3 tests/support/board_cases.py SCRIPT [CLASS]

With CLASS, the `test*` methods of that class (its bases in the script
too); without, those of every class of the script, as `Class.method`. The
script is read, not run, so configuring needs none of what its cases
import."""
import ast
import sys


def classes_of(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def cases_of(name, classes, seen=None):
    """The test methods of class `name` in the order unittest finds them
    (its own, then those it inherits from classes of the same script)."""
    seen = set() if seen is None else seen
    node = classes[name]
    found = []
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test"):
            if item.name not in seen:
                seen.add(item.name)
                found.append(item.name)
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in classes:
            found += cases_of(base.id, classes, seen)
    return found


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit("usage: board_cases.py SCRIPT [CLASS]")
    with open(argv[1], encoding="utf-8") as f:
        classes = classes_of(ast.parse(f.read(), argv[1]))
    if len(argv) == 3:
        if argv[2] not in classes:
            sys.exit("%s: no class %s" % (argv[1], argv[2]))
        names = cases_of(argv[2], classes)
    else:
        names = [cls + "." + case for cls in classes for case in cases_of(cls, classes)]
    if not names:
        sys.exit("%s: no test cases" % argv[1])
    print("\n".join(names))


if __name__ == "__main__":
    main(sys.argv)
