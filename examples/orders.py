"""A sales report from two CSV tables: filter, group, order, join, aggregate.

Run it with `python examples/orders.py`; it reads orders.csv and customers.csv
next to this file.
"""
from __future__ import annotations

import csv
from dataclasses import dataclass
from pathlib import Path

from vexo import VexoSeq

HERE = Path(__file__).resolve().parent


@dataclass(frozen=True)
class Order:
    order_id: int
    date: str
    customer_id: str
    product: str
    quantity: int
    unit_price: float
    status: str

    @property
    def total(self) -> float:
        return self.quantity * self.unit_price


@dataclass(frozen=True)
class Customer:
    customer_id: str
    name: str
    country: str


def read_orders(path: Path) -> VexoSeq[Order]:
    with path.open(newline="") as f:
        return VexoSeq([
            Order(int(row["order_id"]), row["date"], row["customer_id"], row["product"],
                  int(row["quantity"]), float(row["unit_price"]), row["status"])
            for row in csv.DictReader(f)
        ])


def read_customers(path: Path) -> VexoSeq[Customer]:
    with path.open(newline="") as f:
        return VexoSeq([Customer(row["customer_id"], row["name"], row["country"]) for row in csv.DictReader(f)])


@dataclass(frozen=True)
class CustomerTotal:
    customer_id: str
    orders: int
    revenue: float


def totals_by_customer(orders: VexoSeq[Order]) -> VexoSeq[CustomerTotal]:
    """One row per customer, largest revenue first."""
    return (orders.group_by(lambda o: o.customer_id)
            .select(lambda g: CustomerTotal(g[0], g[1].len(), g[1].select(lambda o: o.total).sum() or 0.0))
            .order_by(lambda t: -t.revenue))


def money(value: float | None) -> str:
    return f"{value or 0.0:>9.2f}"


def main() -> None:
    orders = read_orders(HERE / "orders.csv")
    customers = read_customers(HERE / "customers.csv")
    shipped = orders.where(lambda o: o.status == "shipped")

    print(f"Sales report: {orders.len()} orders, {shipped.len()} shipped")
    dates = orders.select(lambda o: o.date).order_by(lambda d: d)
    print(f"  from {dates.first()} to {dates.last()}")
    statuses = orders.group_by(lambda o: o.status).order_by(lambda g: g[0])
    print("  by status: " + ", ".join(f"{status} {group.len()}" for status, group in statuses.iter()))
    print()

    print("Revenue by customer (shipped orders)")
    rows = totals_by_customer(shipped).join(customers, lambda t: t.customer_id, lambda c: c.customer_id)
    for total, customer in rows.iter():
        print(f"  {customer.name:<16} {customer.country:<9} {total.orders:>3} orders {money(total.revenue)}")
    # Orders and customers both carry customer_id, so one key selector serves both sides.
    silent = customers.except_by(shipped, lambda row: row.customer_id)
    print("  no shipped orders: " + (", ".join(silent.select(lambda c: c.name).iter()) or "-"))
    print()

    print("Units by product (shipped orders)")
    units = (shipped.group_by(lambda o: o.product)
             .select(lambda g: (g[0], g[1].aggregate(lambda n, o: n + o.quantity, 0)))
             .order_by(lambda p: (-p[1], p[0])))
    for product, count in units.iter():
        print(f"  {product:<20} {count:>4}")
    print()

    totals = shipped.select(lambda o: o.total)
    biggest = shipped.max_by(lambda o: o.total)
    print("Totals (shipped orders)")
    print(f"  revenue               {money(totals.sum())}")
    print(f"  average order         {money(totals.average())}")
    print(f"  smallest order        {money(totals.min())}")
    if biggest is not None:
        print(f"  largest order         {money(biggest.total)}  (#{biggest.order_id}, {biggest.product})")
    by_month = shipped.group_by(lambda o: o.date[:7]).order_by(lambda g: g[0])
    for month, group in by_month.iter():
        print(f"  {month}               {money(group.select(lambda o: o.total).sum())}")


if __name__ == "__main__":
    main()
