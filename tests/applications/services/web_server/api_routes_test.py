"""The API route table the build generates from the modules' ROUTE rows,
against the table of routes of the API frame: the same prefixes in the
same dispatch order (matching is by prefix, so "screen" is tried before
"screen/ws" and "account" before "account/link"), each with its method
pattern and the operations it has."""
import re
import sys
import unittest

# Prefix, method pattern, operations (context: an allocator and a release;
# request: the complete-request operation; headers: the head operation).
EXPECTED = [
    ("version", "GET", {"request"}),
    ("assets", "*", {"context", "request", "headers"}),
    ("storage", "*", {"context", "request", "headers"}),
    ("display", "*", {"context", "request"}),
    ("audio", "*", {"context", "request"}),
    ("input", "*", {"context", "request"}),
    ("status", "GET", {"request"}),
    ("wifi", "*", {"context", "request"}),
    ("update", "POST", {"headers"}),
    ("screen", "*", {"request"}),
    ("screen/ws", "*", {"context", "request"}),
    ("ble", "*", {"context", "request"}),
    ("time", "*", {"context", "request"}),
    ("name", "*", {"request"}),
    ("account", "*", {"request"}),
    ("account/link", "*", {"request"}),
]

TABLES_SOURCE = None
TABLE_RE = re.compile(r"const HttpHandler handlers_api_root\[\] = \{(.*?)\n\};", re.S)
ENTRY_RE = re.compile(r"\{([^{}]*)\}")
MEMBER_RE = re.compile(r"\.(\w+) = (\"[^\"]*\"|\w+)")


def generated_routes(text):
    table = TABLE_RE.search(text)
    if table is None:
        return None
    routes = []
    for entry in ENTRY_RE.finditer(table.group(1)):
        members = dict(MEMBER_RE.findall(entry.group(1)))
        operations = set()
        if "ctx_alloc" in members and "ctx_free" in members:
            operations.add("context")
        if "on_request" in members:
            operations.add("request")
        if "on_headers" in members:
            operations.add("headers")
        routes.append((members.get("uri", "").strip('"'), members.get("method", "").strip('"'), operations,
                       members.get("type")))
    return routes


class ApiRouteTableTest(unittest.TestCase):
    def test_the_generated_table_is_the_frames_table(self):
        with open(TABLES_SOURCE, encoding="utf-8") as f:
            routes = generated_routes(f.read())
        self.assertIsNotNone(routes, "no handlers_api_root table in " + TABLES_SOURCE)
        self.assertEqual([r[:3] for r in routes], EXPECTED)
        self.assertEqual({r[3] for r in routes}, {"HttpHandlerCustom"})


if __name__ == "__main__":
    TABLES_SOURCE = sys.argv.pop(1)
    unittest.main()
