#!/usr/bin/env python3
"""Tells whether a PDF has a text layer or is a scan of images only.

    python3 check_pdf.py --checkpdf FILE

Prints one JSON object:
    filename, total_pages, sampled_pages, pages_with_text, pages_without_text,
    text_page_percentage, is_text_pdf, analysis_confidence
and, when the file cannot be analysed, "error": true with a "message".

Only the standard library and poppler-utils (pdfinfo, pdftotext) are used, so any python3
on the search path will do.
"""

import argparse
import json
import os
import re
import subprocess
import sys

# Pages examined at most; they are spread evenly over the document, first and last included.
MAX_SAMPLED_PAGES = 10
# A page counts as having text when its text layer holds at least this many visible characters.
MIN_TEXT_CHARS = 10
# Share of examined pages with text (percent) from which the document counts as a text PDF.
TEXT_PDF_THRESHOLD = 50.0
# Time limits for each poppler command, in seconds.
INFO_TIMEOUT = 20
PAGE_TIMEOUT = 10


class CheckError(Exception):
    pass


def run(argv, timeout):
    try:
        proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=timeout)
    except FileNotFoundError:
        raise CheckError("%s not found" % argv[0])
    except subprocess.TimeoutExpired:
        raise CheckError("%s timed out" % argv[0])
    if proc.returncode != 0:
        err = proc.stderr.decode("utf-8", "replace").strip()
        raise CheckError(err or "%s exited with status %d" % (argv[0], proc.returncode))
    return proc.stdout.decode("utf-8", "replace")


def page_count(path):
    info = run(["pdfinfo", path], INFO_TIMEOUT)
    match = re.search(r"^Pages:\s+(\d+)\s*$", info, re.MULTILINE)
    if not match:
        raise CheckError("page count not found")
    return int(match.group(1))


def sample_pages(total):
    if total <= MAX_SAMPLED_PAGES:
        return list(range(1, total + 1))
    step = (total - 1) / (MAX_SAMPLED_PAGES - 1)
    pages = sorted({1 + round(i * step) for i in range(MAX_SAMPLED_PAGES)})
    return pages


def page_has_text(path, page):
    text = run(["pdftotext", "-q", "-f", str(page), "-l", str(page), path, "-"], PAGE_TIMEOUT)
    visible = sum(1 for ch in text if not ch.isspace() and ch.isprintable())
    return visible >= MIN_TEXT_CHARS


def confidence(sampled, percentage):
    if sampled < 3:
        return "low"
    if percentage >= 80.0 or percentage <= 20.0:
        return "high"
    return "medium"


def analyse(filename):
    result = {
        "filename": filename,
        "total_pages": 0,
        "sampled_pages": 0,
        "pages_with_text": 0,
        "pages_without_text": 0,
        "text_page_percentage": 0.0,
        "is_text_pdf": False,
        "analysis_confidence": "low",
    }
    # An absolute path can never be read as an option by the poppler commands.
    path = os.path.abspath(filename)
    try:
        if not os.path.isfile(path):
            raise CheckError("file not found: %s" % filename)
        total = page_count(path)
        pages = sample_pages(total)
        with_text = sum(1 for p in pages if page_has_text(path, p))
    except CheckError as e:
        result["error"] = True
        result["message"] = str(e)
        return result
    sampled = len(pages)
    percentage = 100.0 * with_text / sampled if sampled else 0.0
    result.update({
        "total_pages": total,
        "sampled_pages": sampled,
        "pages_with_text": with_text,
        "pages_without_text": sampled - with_text,
        "text_page_percentage": round(percentage, 2),
        "is_text_pdf": sampled > 0 and percentage >= TEXT_PDF_THRESHOLD,
        "analysis_confidence": confidence(sampled, percentage),
    })
    return result


def main(argv):
    parser = argparse.ArgumentParser(description="Tell text PDFs from scanned ones.")
    parser.add_argument("--checkpdf", metavar="FILE", required=True, help="the PDF to analyse")
    args = parser.parse_args(argv)
    print(json.dumps(analyse(args.checkpdf), ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
