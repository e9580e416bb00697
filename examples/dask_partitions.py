"""vexo inside a partitioned engine: each partition of a dask bag is queried
with VexoSeq, and dask combines the partial results.

vexo works in one process. When data outgrows one machine, let an engine
such as dask split it into partitions and spread them over processes or
machines; within a partition, VexoSeq does the querying. Neither instances
nor the class itself can be pickled, so a partition function imports vexo
where it runs and turns its results back into lists before they leave it.

Run it with `python examples/dask_partitions.py` (needs `pip install
"dask[bag]"`); it reads orders.csv next to this file on dask's local
multiprocessing scheduler.
"""
from __future__ import annotations

import csv
import operator
from collections.abc import Iterable
from pathlib import Path
from typing import Any, cast

import dask.bag

from vexo import VexoSeq

# dask's bag API is only partly annotated: use it untyped and annotate what
# comes back from it.
db = cast(Any, dask.bag)

HERE = Path(__file__).resolve().parent
HEADER = "order_id,date,customer_id,product,quantity,unit_price,status"

# One shipped order reduced to what the report needs: (month, product, amount).
Sale = tuple[str, str, float]


def shipped_sales(lines: Iterable[str]) -> list[Sale]:
    """Parses one partition of CSV lines and keeps the shipped orders."""
    from vexo import VexoSeq  # imported in the worker: the class is not picklable
    rows = VexoSeq([row for row in csv.reader(line for line in lines if line.strip() and line.strip() != HEADER)])
    return (rows.where(lambda r: r[6] == "shipped")
            .select(lambda r: (r[1][:7], r[3], int(r[4]) * float(r[5])))
            .list())


def product_month_totals(sales: Iterable[Sale]) -> list[tuple[tuple[str, str], float]]:
    """Within one partition: revenue per (month, product)."""
    from vexo import VexoSeq  # imported in the worker: the class is not picklable

    groups = VexoSeq(list(sales)).group_by(lambda s: (s[0], s[1]))
    return groups.select(lambda g: (g[0], g[1].select(lambda s: s[2]).sum() or 0.0)).list()


def month_of(sale: Sale) -> str:
    return sale[0]


def first_of(pair: tuple[tuple[str, str], float]) -> tuple[str, str]:
    return pair[0]


def add_amount(total: float, item: Sale | tuple[tuple[str, str], float]) -> float:
    return total + item[-1]


def main() -> None:
    lines = db.read_text(str(HERE / "orders.csv"), blocksize=600)
    sales = lines.map_partitions(shipped_sales)
    partials = sales.map_partitions(product_month_totals)

    # dask's own aggregation combines the partitions' results.
    revenue = sales.foldby(month_of, add_amount, 0.0, operator.add, 0.0)
    per_product = partials.foldby(first_of, add_amount, 0.0, operator.add, 0.0)

    monthly: list[tuple[str, float]]
    products: list[tuple[tuple[str, str], float]]
    count: int
    monthly, products, count = db.compute(revenue, per_product, sales.count(), scheduler="processes",
                                          num_workers=2)

    print(f"{lines.npartitions} partitions, {count} shipped orders")
    print("Revenue by month:")
    for month, total in VexoSeq(monthly).order_by(lambda m: m[0]).iter():
        print(f"  {month}  {total:>9.2f}")
    print("Best-selling product of each month:")
    for month, group in VexoSeq(products).group_by(lambda p: p[0][0]).order_by(lambda g: g[0]).iter():
        top = group.max_by(lambda p: p[1])
        if top is not None:
            print(f"  {month}  {top[0][1]:<20} {top[1]:>9.2f}")


if __name__ == "__main__":
    main()
