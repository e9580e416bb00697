"""A short tour of vexo: chained queries over ordinary Python objects."""
from vexo import VexoSeq

people = VexoSeq([
    {"name": "Ada", "team": "core", "age": 36},
    {"name": "Grace", "team": "tools", "age": 45},
    {"name": "Linus", "team": "core", "age": 28},
    {"name": "Barbara", "team": "tools", "age": 52},
    {"name": "Ken", "team": "infra", "age": 41},
])


def show(label, value):
    print(f"{label:<44} {value}")


show("names of people over 40, by age:",
     people.where(lambda p: p["age"] > 40).order_by(lambda p: p["age"]).select(lambda p: p["name"]).list())
show("team sizes:",
     [(team, group.len()) for team, group in people.group_by(lambda p: p["team"]).list()])
show("youngest / oldest:", (people.min_by(lambda p: p["age"])["name"], people.max_by(lambda p: p["age"])["name"]))
show("average age:", people.select(lambda p: p["age"]).average())
show("name -> team:", people.to_dict(lambda p: p["name"], lambda p: p["team"]))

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
     people.join([("core", "Ada"), ("tools", "Grace")], lambda p: p["team"], lambda lead: lead[0])
     .select(lambda pair: (pair[0]["name"], pair[1][1])).list())
