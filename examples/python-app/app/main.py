#!/usr/bin/python3 -EsB
"""inventory [FILE.json]: totals per category of an inventory, computed in an
in-memory SQLite database, with a SHA-256 digest of the canonical records."""

import json
import pkgutil
import sys

import inventory
import reporting

SAMPLE = [
    {"name": "apple", "category": "fruit", "price": 0.5, "quantity": 12},
    {"name": "pear", "category": "fruit", "price": 0.75, "quantity": 4},
    {"name": "hammer", "category": "tools", "price": 12.0, "quantity": 1},
]


def main(argv):
    if len(argv) > 1:
        with open(argv[1], encoding="utf-8") as source:
            items = json.load(source)
    else:
        items = SAMPLE
    report = inventory.summarize(items)
    report["python"] = "%d.%d.%d" % sys.version_info[:3]
    report["prefix"] = sys.prefix
    # Third-party packages that came along (build.sh --packages, --deb).
    report["packages"] = sorted(
        module.name
        for module in pkgutil.iter_modules([path for path in sys.path if path.endswith("dist-packages")])
    )
    if "numpy" in report["packages"]:
        import numpy

        prices = numpy.array([item["price"] for item in items])
        quantities = numpy.array([item["quantity"] for item in items])
        report["numpy"] = {"version": numpy.__version__, "value": float(prices @ quantities)}
    reporting.write(report, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
