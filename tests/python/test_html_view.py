"""``vexa html``: the self-contained viewer page, driven in Debian's headless Chromium."""

import json
import os
import re
import shutil
import stat
import time

import pytest

from traced_programs import vexa_cli

selenium = pytest.importorskip("selenium") if not os.environ.get("VEXA_REQUIRE_BROWSER") else __import__("selenium")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture(scope="module")
def browser():
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not (chromium and driver):
        if os.environ.get("VEXA_REQUIRE_BROWSER"):
            pytest.fail("chromium and chromedriver are needed (scripts/test.sh installs them)")
        pytest.skip("chromium and chromedriver are not installed")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1400,1400", "--disable-extensions", "--no-first-run"):
        options.add_argument(argument)
    options.binary_location = chromium
    # Pages must work offline: any request leaving the file would fail.
    options.add_argument("--proxy-server=127.0.0.1:9")
    session = webdriver.Chrome(options=options, service=Service(driver))
    # A loaded machine makes a page load or a click slow: wait for the browser
    # far longer than the client's default two minutes.
    session.command_executor.client_config.timeout = 900
    session.set_page_load_timeout(600)
    yield session
    session.quit()


def write_page(trace, tmp_path, name, *args):
    output = tmp_path / name
    result = vexa_cli(tmp_path, "html", str(trace.path), "-o", str(output), *args)
    assert result.returncode == 0, result.stderr
    assert "open it in a browser" in result.stderr
    # The count the command gives is the page's own: its nodes but the threads'.
    text = output.read_text()
    nodes = json.loads(text[text.index('id="vexa-nodes">') + len('id="vexa-nodes">'):text.index("</script>")])
    told = int(re.search(r"\(([\d,]+) calls and records\)", result.stderr)[1].replace(",", ""))
    assert told == sum(1 for node in nodes if node[1] != -1)
    return output


@pytest.fixture(scope="module")
def example_page(example_trace, tmp_path_factory):
    return write_page(example_trace, tmp_path_factory.mktemp("page"), "orders.html")


def open_page(browser, page, timeout=30):
    browser.get(page.as_uri())
    WebDriverWait(browser, timeout).until(lambda b: b.execute_script("return document.body.dataset.ready") == "true")


def rows(browser):
    """The text of each tree row in the DOM (the rows on screen)."""
    return [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#rows .row")]


def tree_length(browser):
    """How many rows the unfolded tree has (the scroller's height, at 20 pixels a row)."""
    return round(float(browser.find_element(By.ID, "spacer").value_of_css_property("height")[:-2]) / 20)


def row_named(browser, pattern):
    for row in browser.find_elements(By.CSS_SELECTOR, "#rows .row"):
        if re.search(pattern, row.text):
            return row
    raise AssertionError(f"no row matches {pattern!r} in {rows(browser)}")


def panel(browser):
    return browser.find_element(By.ID, "panel").text


def search(browser, text):
    box = browser.find_element(By.ID, "search")
    box.clear()
    box.send_keys(text, Keys.ENTER)
    return browser.find_element(By.ID, "matches").text


def test_the_page_is_self_contained_and_private(example_page):
    text = example_page.read_text()
    assert stat.S_IMODE(example_page.stat().st_mode) == 0o600
    assert not re.search(r"""(src|href)=["']?(https?:)?//""", text)  # no network resources
    nodes = text[text.index('id="vexa-nodes">') + len('id="vexa-nodes">'):text.index("</script>")]
    assert "<" not in nodes  # values can never close the element early
    assert len(json.loads(nodes)) == 63  # 62 calls of orders.py and its thread


def test_tree_unfolding_and_the_side_panel(browser, example_page):
    open_page(browser, example_page)
    shown = rows(browser)
    assert shown[0].startswith("▾ Thread MainThread")
    assert any(re.fullmatch(r"▾→ main\(\) = None orders\.py:53 \d+\.\d+ ms", line) for line in shown)
    assert any("parse_quantity(text='x') ✗ ValueError(\"invalid literal for int() with base 10: 'x'\")" in line
               for line in shown)

    # Folding fib(n=7) hides its 40 inner calls; unfolding shows them again.
    assert tree_length(browser) == 63  # small enough to be unfolded whole
    fib = row_named(browser, r"fib\(n=7\) = 13")
    fib.find_element(By.CLASS_NAME, "toggle").click()
    assert tree_length(browser) == 63 - 40 and row_named(browser, r"fib\(n=7\)").text.startswith("▸")
    row_named(browser, r"fib\(n=7\)").find_element(By.CLASS_NAME, "toggle").click()
    assert tree_length(browser) == 63

    # The side panel: arguments, return value, timing and call site.
    row_named(browser, r"fib\(n=7\)").find_element(By.CLASS_NAME, "name").click()
    details = panel(browser)
    assert details.startswith("fib\n") and re.search(r"orders\.py:42", details)
    assert re.search(r"ARGUMENTS\nn 7\n", details, re.IGNORECASE)
    assert re.search(r"RETURN VALUE\n13\n", details, re.IGNORECASE)
    assert re.search(r"took \d+\.\d+ ms", details) and "Thread MainThread" in details
    caller = browser.find_element(By.ID, "detail-caller")
    assert re.fullmatch(r"main at line \d+", caller.text)

    # ... and it jumps to the caller.
    caller.find_element(By.TAG_NAME, "a").click()
    assert panel(browser).startswith("main\n")
    assert browser.find_element(By.CSS_SELECTOR, "#rows .row.selected").text.startswith("▾→ main()")


def test_search_finds_names_and_values(browser, example_page):
    open_page(browser, example_page)
    assert search(browser, "'x'") == "1 of 1 matches"
    assert browser.find_element(By.CSS_SELECTOR, "#rows .row.selected").text.startswith("→ parse_quantity(text='x')")
    details = panel(browser)
    assert re.search(r"EXCEPTION\nValueError\(\"invalid literal", details, re.IGNORECASE)

    # The 41 calls of fib, and the module whose globals name it: names and values, whatever the case.
    assert search(browser, "FIB") == "1 of 42 matches"
    browser.find_element(By.ID, "next").click()
    assert browser.find_element(By.ID, "matches").text == "2 of 42 matches"
    assert search(browser, "no such text") == "no match"


def test_a_million_events_open_folded_and_answer_a_search(browser, million_event_trace, tmp_path):
    page = write_page(million_event_trace, tmp_path, "million.html")
    started = time.monotonic()
    open_page(browser, page, timeout=300)
    opened = time.monotonic() - started
    shown = rows(browser)
    assert len(shown) < 100  # only the rows on screen are in the DOM
    # main() makes 255,000 calls: it is shown folded, and unfolds on click.
    main = row_named(browser, r"main\(\) = 31261880000")
    assert main.text.startswith("▸") and tree_length(browser) == 3
    main.find_element(By.CLASS_NAME, "toggle").click()
    assert tree_length(browser) == 3 + 5000 + 250_001
    batch = row_named(browser, r"batch\(round_=0, index=0, size=49\) = 2401")
    assert batch.text.startswith("▸")
    batch.find_element(By.CLASS_NAME, "toggle").click()
    assert row_named(browser, r"leaf\(i=0, tag='t'\) = 1")

    started = time.monotonic()
    assert search(browser, "needle-in-the") == "1 of 1 matches"
    answered = time.monotonic() - started
    selected = browser.find_element(By.CSS_SELECTOR, "#rows .row.selected").text
    assert selected.startswith("→ needle(round_=3, label='needle-in-the-haystack') = 'NEEDLE-IN-THE-HAYSTACK'")
    assert re.search(r"batch at line 12", panel(browser))
    print(f"million-event page: {page.stat().st_size:,} bytes, opened in {opened:.1f} s, searched in {answered:.1f} s")
