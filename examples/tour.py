"""A short tour of vexo: chained queries over ordinary Python objects."""
from __future__ import annotations

from dataclasses import dataclass

from vexo import VexoSeq


@dataclass(frozen=True)
class Person:
    name: str
    team: str
    age: int


people = VexoSeq([
    Person("Ada", "core", 36),
    Person("Grace", "tools", 45),
    Person("Linus", "core", 28),
    Person("Barbara", "tools", 52),
    Person("Ken", "infra", 41),
])


def show(label: str, value: object) -> None:
    print(f"{label:<44} {value}")


def name_of(person: Person | None) -> str:
    return person.name if person else "-"


show("names of people over 40, by age:",
     people.where(lambda p: p.age > 40).order_by(lambda p: p.age).select(lambda p: p.name).list())
show("team sizes:",
     [(team, group.len()) for team, group in people.group_by(lambda p: p.team).list()])
show("youngest / oldest:", (name_of(people.min_by(lambda p: p.age)), name_of(people.max_by(lambda p: p.age))))
show("average age:", people.select(lambda p: p.age).average())
show("name -> team:", people.to_dict(lambda p: p.name, lambda p: p.team))

numbers = VexoSeq([5, 3, 8, 3, 1, 8, 2])
show("distinct, union with [9, 1]:", numbers.distinct().union([9, 1]).list())
show("chunks of 3:", [chunk.list() for chunk in numbers.chunk(3).list()])
show("running total:", numbers.aggregate(lambda total, x: total + x))
show("zipped with letters:", numbers.zip(["a", "b", "c"]).list())

# A sequence is a snapshot with a cursor: consuming it returns new instances.
head, rest = numbers.take(2)
more, rest = rest.take(2)
show("take(2), then take(2):", (head.list(), more.list()))
show("taking from the rest while < 8:", rest.take_while(lambda x: x < 8)[0].list())
show("teams joined with their leads:",
     people.join([("core", "Ada"), ("tools", "Grace")], lambda p: p.team, lambda lead: lead[0])
     .select(lambda pair: (pair[0].name, pair[1][1])).list())
