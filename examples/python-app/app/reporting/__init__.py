"""How the inventory's report is written: a package of the application,
found beside main.py like any module of app/."""

import json


def write(report, stream):
    json.dump(report, stream, indent=2, sort_keys=True)
    stream.write("\n")
