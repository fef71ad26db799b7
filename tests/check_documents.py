"""The documents quote the program's lines exactly as the program's own message table
holds them, the manual pages render without a warning (and in German for a German
reader), and the guides in the Windows ZIPs are plain text as Notepad shows it.

Usage: check_documents.py --source-dir DIR --release-files DIR --version VERSION
                          [unittest options]
Each document quotes every line the program prints, and nothing it does not print: the
README's table, the tag lines of the manual pages' OUTPUT and AUSGABE sections, and the
lines indented by two blanks in the guides' section on what each line means. A name in
a quote (NAME, DATEI, the program's own name) stands for the program's "%s".
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from check_readme import section
from harness import CHANGED  # noqa: E402 (check_readme puts tests/e2e on the path)
from release_folder import parse_options, unpack

options = None

# The roff escapes the manual pages use, and what they show.
ROFF_ESCAPES = {r"\[:a]": "ä", r"\[:o]": "ö", r"\[:u]": "ü", r"\[:A]": "Ä", r"\[:O]": "Ö",
                r"\[:U]": "Ü", r"\[ss]": "ß", r"\(aq": "'", r"\-": "-", r"\e": "\\"}
GERMAN_HEADINGS = ["NAME", "ÜBERSICHT", "BESCHREIBUNG", "AUSGABE", "EXIT-STATUS", "BEISPIELE",
                   "SIEHE AUCH"]
WIDEST_GUIDE_LINE = 78


def source(*parts):
    return os.path.join(options.source_dir, *parts)


def read(*parts):
    with open(source(*parts), encoding="utf-8") as f:
        return f.read()


def program_lines():
    """Every line the program prints, from its message table in src/cli/messages.h."""
    table = re.findall(r'constexpr char (\w+_text)\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);',
                       read("src", "cli", "messages.h"))
    if len(table) < 6:
        raise AssertionError("the message table was not found")
    lines = []
    for _, literals in table:
        text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
        if re.search(r"\\[^n]", text):
            raise AssertionError("an escape other than \\n in %r" % text)
        lines += [line for line in text.split("\\n") if line]
    return lines


def quotes(line, program_line):
    """Whether a document's line quotes program_line: the same text, any one word in place
    of "%s", blanks at the end not counted."""
    pattern = r"\S+".join(re.escape(part) for part in program_line.rstrip().split("%s"))
    return re.fullmatch(pattern, line.rstrip()) is not None


def roff_text(line):
    """What a roff macro line such as .IB DATEI " wurde ge\\[:a]ndert." shows."""
    words = re.findall(r'"([^"]*)"|(\S+)', line.split(None, 1)[1] if " " in line else "")
    text = "".join(quoted or plain for quoted, plain in words)
    for escape, letter in ROFF_ESCAPES.items():
        text = text.replace(escape, letter)
    return text


def man_page_quotes(text, heading):
    """The tag lines (after .TP or .TQ) of section heading of a manual page."""
    section = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(heading), text, re.M | re.S)
    if section is None:
        raise AssertionError("no section %s" % heading)
    lines = section.group(1).splitlines()
    return [roff_text(lines[i + 1]) for i, line in enumerate(lines[:-1])
            if line in (".TP", ".TQ")]


def guide_quotes(text, heading):
    """The lines indented by exactly two blanks in section heading of a guide (a heading
    is a line underlined with "=")."""
    lines = text.splitlines()
    start = lines.index(heading) + 2
    end = next((i - 1 for i in range(start, len(lines)) if lines[i].startswith("===")),
               len(lines))
    return [line[2:] for line in lines[start:end] if re.match(r"  \S", line)]


def readme_quotes(text):
    """The code spans in the first column of the README's table of lines."""
    rows = [row for row in section(text, "What each line means").splitlines()
            if row.startswith("| `")]
    return [span for row in rows for span in re.findall(r"`([^`]*)`", row.split("|")[1])]


def documents():
    """Each document that quotes the program's lines: name to its quotes."""
    english, german = read("doc", "avi-relabel.1"), read("doc", "avi-relabel.de.1")
    return {
        "README.md": readme_quotes(read("README.md")),
        "doc/avi-relabel.1": man_page_quotes(english, "OUTPUT"),
        "doc/avi-relabel.de.1": man_page_quotes(german, "AUSGABE"),
        "doc/README.txt": guide_quotes(read("doc", "README.txt"), "What each line means"),
        "doc/LIESMICH.txt": guide_quotes(read("doc", "LIESMICH.txt"), "Was die Zeilen bedeuten"),
    }


class DocumentCase(unittest.TestCase):

    def test_every_document_quotes_every_line_of_the_program_exactly(self):
        lines = program_lines()
        for document, quoted in documents().items():
            with self.subTest(document=document):
                misquoted = [q for q in quoted if not any(quotes(q, line) for line in lines)]
                self.assertEqual(misquoted, [], "%s quotes lines the program does not print"
                                 % document)
                missing = [line for line in lines if not any(quotes(q, line) for q in quoted)]
                self.assertEqual(missing, [], "%s does not quote these lines" % document)

    def test_the_readmes_notepad_view_of_a_windows_log_is_its_bytes_read_as_ansi(self):
        # A log of the Windows program holds its words in code page 850; Notepad reads
        # a file without a byte-order mark in the ANSI code page (1252 in Western Europe).
        logged = CHANGED.replace("%s", "party.avi").rstrip("\n").encode("cp850")
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            self.assertIn("`%s`" % logged.decode("cp1252"), f.read())

    def test_each_document_says_the_usage_line_ends_with_a_blank(self):
        # The program prints "Syntax: ... ... " with a blank before the line end, which
        # the quotes cannot show: each document says so in words.
        [usage] = [line for line in program_lines() if line.startswith("Syntax:")]
        self.assertTrue(usage.endswith("... "), usage)
        said = {"README.md": "the second line ends with a blank after the three dots",
                "doc/avi-relabel.1": "the second line ends with a blank after the three dots",
                "doc/README.txt": "The second line ends with a blank after the three dots",
                "doc/avi-relabel.de.1": "Die zweite Zeile endet nach den drei Punkten mit "
                                        "einem Leerzeichen",
                "doc/LIESMICH.txt": "Die zweite Zeile endet nach den drei Punkten mit "
                                    "einem Leerzeichen"}
        for document, words in said.items():
            with self.subTest(document=document):
                text = " ".join(read(*document.split("/")).split())
                self.assertIn(words, text)

    def test_a_misquoted_line_is_found(self):
        lines = program_lines()
        self.assertTrue(any(quotes("NAME wurde geändert.", line) for line in lines))
        for wrong in ("NAME wurde geaendert.", "NAME wurde geändert", "wurde geändert.",
                      "Bitte die Eingabetaste drücken!"):
            self.assertFalse(any(quotes(wrong, line) for line in lines), wrong)

    def test_manual_pages_render_without_a_warning(self):
        for page in ("avi-relabel.1", "avi-relabel.de.1"):
            with self.subTest(page=page):
                proc = subprocess.run(["groff", "-k", "-man", "-ww", "-z", source("doc", page)],
                                      capture_output=True, text=True)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))

    def test_the_german_page_is_shown_to_a_german_reader_from_every_package(self):
        version = options.version
        with tempfile.TemporaryDirectory() as folder:
            deb = os.path.join(folder, "deb")
            unpack(os.path.join(options.release_files, "avi-relabel_%s_amd64.deb" % version), deb)
            name = "avi-relabel-%s-linux-aarch64" % version
            unpack(os.path.join(options.release_files, name + ".tar.gz"), folder)
            # A German locale of the test's own, so that nothing is installed for it.
            locales = os.path.join(folder, "locales")
            os.mkdir(locales)
            subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                            os.path.join(locales, "de_DE.UTF-8")], check=True)
            for manuals in (os.path.join(deb, "usr", "share", "man"),
                            os.path.join(folder, name, "share", "man")):
                with self.subTest(manuals=os.path.relpath(manuals, folder)):
                    page = self.shown_page(manuals, "de_DE.UTF-8", locales)
                    for heading in GERMAN_HEADINGS:
                        self.assertRegex(page, r"(?m)^%s$" % heading)
                    for text in ("</dev/null", "find ~/Videos", "conv=notrunc",
                                 "Bitte die Eingabetaste drücken."):
                        self.assertIn(text, page)
                    self.assertIn("DESCRIPTION", self.shown_page(manuals, "C.UTF-8", locales))

    def shown_page(self, manuals, locale, locales):
        """The page man shows for avi-relabel from the folder manuals in locale."""
        proc = subprocess.run(["man", "avi-relabel"], capture_output=True, text=True,
                              env=dict(os.environ, MANPATH=manuals, LOCPATH=locales,
                                       LANGUAGE="", LC_ALL=locale, MANWIDTH="80"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return re.sub(r".\x08", "", proc.stdout)

    def test_the_guides_in_every_zip_and_installer_are_plain_text_as_notepad_shows_it(self):
        # The ZIP's guides hold the source's {ZIP} blocks, the installer's its
        # {INSTALLED} ones; every other line is the same in both.
        for processor in ("x86_64", "i686"):
            name = "avi-relabel-%s-windows-%s" % (options.version, processor)
            installed = tempfile.mkdtemp(prefix="avi-relabel-msi-")
            self.addCleanup(shutil.rmtree, installed, True)
            subprocess.run(["msiextract", "-C", installed, os.path.join(
                options.release_files, name + ".msi")], check=True, capture_output=True)
            with zipfile.ZipFile(os.path.join(options.release_files, name + ".zip")) as z:
                for guide in ("LIESMICH.txt", "README.txt"):
                    [from_msi] = [os.path.join(root, guide) for root, _, names in
                                  os.walk(installed) if guide in names]
                    with open(from_msi, "rb") as f:
                        copies = {"ZIP": z.read(name + "/" + guide), "INSTALLED": f.read()}
                    for kept, data in copies.items():
                        with self.subTest(processor=processor, guide=guide, copy=kept):
                            self.assert_notepad_text(data)
                            dropped = "INSTALLED" if kept == "ZIP" else "ZIP"
                            expected = re.sub(r"\{%s\}\n.*?\{END\}\n" % dropped, "",
                                              read("doc", guide), flags=re.S)
                            expected = re.sub(r"\{(%s|END)\}\n" % kept, "", expected)
                            text = data[3:].decode("utf-8").replace("\r\n", "\n")
                            self.assertEqual(text, expected.replace(
                                "@PROJECT_VERSION@", options.version).replace(
                                "@CMAKE_SYSTEM_PROCESSOR@", processor))
                            # The folder named is this ZIP's own.
                            other = "i686" if processor == "x86_64" else "x86_64"
                            self.assertNotIn("-windows-" + other, text)
                            # Each part of the copy's own begins a paragraph.
                            for first in re.findall(r"\{%s\}\n+([^\n]+)" % kept,
                                                    read("doc", guide)):
                                self.assertIn("\n\n" + first.replace(
                                    "@PROJECT_VERSION@", options.version).replace(
                                    "@CMAKE_SYSTEM_PROCESSOR@", processor), text)

    def test_the_guides_give_the_readmes_loops_and_underline_their_title_exactly(self):
        readme_loops = re.findall(r"^ +(for [^\n]*avi-relabel\.exe[^\n]*)$", read("README.md"),
                                  re.M)
        self.assertEqual(len(readme_loops), 3, "a folder's, a tree's, and a logged tree's")
        for guide in ("LIESMICH.txt", "README.txt"):
            with self.subTest(guide=guide):
                text = read("doc", guide).replace("@PROJECT_VERSION@", options.version)
                title, underline = text.splitlines()[:2]
                self.assertEqual(underline, "=" * len(title))
                # Each loop on one line, as it is pasted into Command Prompt.
                loops = re.findall(r"^ +(for .*?echo\.(?:>>relabel\.log)?\))$", text,
                                   re.M | re.S)
                self.assertEqual(loops, readme_loops)
                for loop in readme_loops:
                    self.assertIn("    " + loop, text.splitlines())

    def assert_notepad_text(self, data):
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"), "no byte-order mark")
        self.assertTrue(data.endswith(b"\r\n"))
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "a line end that is not CR LF")
        self.assertEqual(data.count(b"\r"), data.count(b"\r\n"), "a CR that ends no line")
        for line in data[3:].decode("utf-8").split("\r\n"):
            # A command to paste whole may be wider than the window.
            if not line.startswith("    for "):
                self.assertLessEqual(len(line), WIDEST_GUIDE_LINE, line)
            # No Markdown: headings, emphasis, code, links, tables.
            self.assertNotRegex(line, r"^#|\*\*|`|\]\(|^\s*\|", line)


if __name__ == "__main__":
    options, argv = parse_options()
    unittest.main(argv=argv, verbosity=2)
