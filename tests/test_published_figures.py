"""The speed figures the README publishes are those of bench/results.md.

bench/peers.py writes its summary into both files, between the bench:begin
and bench:end lines. These fail when the README's copy differs from the
table's (edited by hand, or left from another run), when a figure in the
README's section on the peers is not one the tables of results.md show, or
when the summary's list of trailing rows is not the rows the table marks
MISSED.
"""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
RESULTS = ROOT / "bench" / "results.md"
SECTION = "### Against plain Python and the peer libraries"
BLOCK = re.compile(r"^<!-- bench:begin.*?^<!-- bench:end -->$", re.MULTILINE | re.DOTALL)
# A figure: 0.68, 13, 35,000, 53 (of 53%); not the exponent of 10^5.
FIGURE = re.compile(r"(?<![\w.^])\d+(?:,\d{3})*(?:\.\d+)?")
TRAILING = "Where vexo trails"


def block(text):
    found = BLOCK.findall(text)
    assert len(found) == 1, f"expected one bench:begin/bench:end block, found {len(found)}"
    return found[0]


def speed_section(readme):
    start = readme.index(SECTION)
    end = readme.find("\n#", start + len(SECTION))
    return readme[start:end if end >= 0 else None]


def tables(results):
    """results.md without its summary: the figures as the run measured them."""
    return BLOCK.sub("", results)


def missed_rows(results):
    """Titles of the summary table's rows whose target is MISSED."""
    summary = results[results.index("## Summary"):]
    summary = summary[:summary.index("\n## ", 1)]
    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in summary.splitlines()
            if line.startswith("| (")]
    return {row[0] for row in rows if row[6].startswith("MISSED")}


def trailing_bullets(summary):
    lines = summary.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(TRAILING)) + 1
    bullets = []
    for line in lines[start:]:
        if line.startswith("- "):
            bullets.append(line)
        elif bullets:
            break
    return [bullet for bullet in bullets if bullet != "- none"]


def test_readme_carries_the_summary_of_results_md():
    assert block(README.read_text()) == block(RESULTS.read_text())


def test_every_figure_of_the_speed_section_is_in_the_tables():
    quoted = set(FIGURE.findall(speed_section(README.read_text())))
    measured = set(FIGURE.findall(tables(RESULTS.read_text())))
    assert quoted - measured == set()


def test_the_trailing_list_names_every_row_the_table_marks_missed():
    results = RESULTS.read_text()
    bullets, missed = trailing_bullets(block(results)), missed_rows(results)
    named = {title for title in missed if any(bullet.startswith(f"- {title}: ") for bullet in bullets)}
    assert (named, len(bullets)) == (missed, len(missed))
