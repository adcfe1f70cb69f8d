#!/usr/bin/env python3
"""Adds up what the suites ran: every gtest XML under each build's results/
folder counts its test cases; a script check (a ctest entry named check_*)
counts as one, and a suite that left no XML counts as failed. Prints the closing line 'N passed, N failed'."""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

passed = failed = skipped = 0
for build in sys.argv[1:]:
    build = Path(build)
    junit = build / "ctest-junit.xml"
    xml_suites = {p.stem: p for p in (build / "results").glob("*.xml")}
    entries = ET.parse(junit).getroot().iter("testcase") if junit.exists() else []
    for entry in entries:
        name = entry.get("name")
        ok = entry.get("status") in ("run", "passed") and entry.find("failure") is None
        cases_failed = 0
        if name in xml_suites:
            try:
                root = ET.parse(xml_suites[name]).getroot()
            except ET.ParseError:
                root = None
            for case in root.iter("testcase") if root is not None else []:
                if case.find("failure") is not None:
                    cases_failed += 1
                elif case.get("result") == "skipped" or case.find("skipped") is not None:
                    skipped += 1
                else:
                    passed += 1
            failed += cases_failed
        elif ok and name.startswith("check_"):
            passed += 1
        elif ok:
            ok = False  # a suite that wrote no results did not run
        if not ok:
            print(f"FAILED: {build.name}/{name}")
            if cases_failed == 0:
                failed += 1  # crashed, timed out, or a script check failed
print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
sys.exit(1 if failed else 0)
