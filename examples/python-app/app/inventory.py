"""Totals of inventory records, through SQL."""

import hashlib
import json
import sqlite3


def digest(items):
    canonical = json.dumps(items, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def summarize(items):
    with sqlite3.connect(":memory:") as db:
        db.execute("CREATE TABLE item (name TEXT, category TEXT, price REAL, quantity INTEGER)")
        db.executemany(
            "INSERT INTO item VALUES (:name, :category, :price, :quantity)", items)
        rows = db.execute(
            "SELECT category, COUNT(*), SUM(quantity), SUM(price * quantity)"
            " FROM item GROUP BY category ORDER BY category").fetchall()
    return {
        "categories": {
            category: {"items": count, "units": units, "value": round(value, 2)}
            for category, count, units, value in rows
        },
        "digest": digest(items),
        "sqlite": sqlite3.sqlite_version,
    }
