"""Cases that hold for every build of avi-relabel, whatever the platform."""

import os
import tempfile

from harness import (CHANGED, NOT_DIVX, OPEN_FAILED, USAGE, CHANGE_FAILED, ProgramCase,
                     avi_bytes, file_size_limit, relabelled)


def closed_descriptors(fds):
    """A child set-up that starts the program with the descriptors fds closed."""
    def close():
        for fd in fds:
            os.closerange(fd, fd + 1)  # no error when it is closed already
    return close


class CommonCases(ProgramCase):

    def test_without_file_names_prints_usage_then_prompt(self):
        out, status = self.run_tool([])
        self.assertEqual(out, self.program.text(USAGE, self.program.argv0()) +
                         self.program.screen())
        self.assertEqual(status, 0)

    def test_one_line_per_file_in_command_line_order(self):
        divx, other = avi_bytes(b"DIVX", b"DX50"), avi_bytes(b"MJPG", b"MJPG")
        self.ws.put("divx.avi", divx)
        self.ws.put("other.avi", other)
        out, status = self.run_tool(["divx.avi", "other.avi", "missing.avi"])
        self.assertEqual(out, self.program.screen((CHANGED, b"divx.avi"), (NOT_DIVX, b"other.avi"),
                                                  (OPEN_FAILED, b"missing.avi")))
        self.assertEqual(status, 0)
        self.assert_files({b"divx.avi": relabelled(divx), b"other.avi": other})

    def test_files_too_short_to_hold_both_codes_are_not_divx(self):
        # The end of the file is no failed read: empty, before 116, before 192 bytes.
        self.check_names([(b"empty.avi", b"", NOT_DIVX),
                          (b"short.avi", avi_bytes(length=100), NOT_DIVX),
                          (b"first-only.avi", avi_bytes(length=150), NOT_DIVX),
                          (b"one-byte-short.avi", avi_bytes(length=191), NOT_DIVX),
                          (b"just-long-enough.avi", avi_bytes(length=192), CHANGED)])

    def test_same_file_named_twice_is_changed_once(self):
        divx = avi_bytes(b"DX50", b"DIVX")
        self.ws.put("twice.avi", divx)
        out, status = self.run_tool(["twice.avi", "twice.avi"])
        self.assertEqual(out, self.program.screen((CHANGED, b"twice.avi"),
                                                  (NOT_DIVX, b"twice.avi")))
        self.assertEqual(status, 0)
        self.assert_files({b"twice.avi": relabelled(divx)})

    # (argument, content of a file of that name or None, message)
    NAME_CASES = [
        (b"50%s%d%n.avi", avi_bytes(), CHANGED),   # a percent sign is a plain character
        (b"-x.avi", avi_bytes(), CHANGED),         # no options: a hyphen starts a file name
        (b"--help", None, OPEN_FAILED),
        (b"", None, OPEN_FAILED),                  # an empty argument is a name too
        (b"*.avi", None, OPEN_FAILED),             # no wildcard expansion
        (b"?.avi", None, OPEN_FAILED),
    ]

    def test_every_argument_is_a_file_name_printed_as_given(self):
        self.ws.put("a.avi", avi_bytes())  # what the wildcards would match
        self.check_names(self.NAME_CASES)

    def test_directory_is_refused_and_the_run_goes_on(self):
        os.mkdir(self.ws.join("folder.avi"))
        self.ws.put("after.avi", avi_bytes())
        out, status = self.run_tool(["folder.avi", "after.avi"])
        self.assertEqual(out, self.program.screen((OPEN_FAILED, b"folder.avi"),
                                                  (CHANGED, b"after.avi")))
        self.assertEqual(status, 0)
        self.assert_files({b"after.avi": relabelled(avi_bytes())})

    def test_output_redirected_to_a_file_holds_every_line_and_the_prompt(self):
        self.ws.put("divx.avi", avi_bytes())
        with tempfile.TemporaryFile() as log:
            out, status = self.run_tool(["divx.avi", "missing.avi"], stdout=log)
            log.seek(0)
            self.assertEqual(log.read(), self.program.screen((CHANGED, b"divx.avi"),
                                                             (OPEN_FAILED, b"missing.avi")))
        self.assertEqual(status, 0)

    def test_output_that_cannot_be_written_changes_nothing_else(self):
        self.ws.put("divx.avi", avi_bytes())
        with open("/dev/full", "wb") as full:
            _, status = self.run_tool(["divx.avi", "missing.avi"], stdout=full)
        self.assertEqual(status, 0)
        self.assert_files({b"divx.avi": relabelled(avi_bytes())})

    def test_large_sparse_files_are_changed_without_being_read(self):
        header = avi_bytes(length=4096)
        for size in (2**31 + 1, 2**32 + 4096, 64 * 2**30):
            with self.subTest(size=size):
                path = self.ws.put("big.avi", header)
                os.truncate(path, size)
                blocks = os.stat(path).st_blocks
                out, status = self.run_tool(["big.avi"])
                self.assertEqual(out, self.program.screen((CHANGED, b"big.avi")))
                self.assertEqual(status, 0)
                after = os.stat(path)
                self.assertEqual(after.st_size, size)
                self.assertEqual(after.st_blocks, blocks, "the file is no longer as sparse")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(len(header)), relabelled(header))
                    # Past the header the file is still one hole to its end.
                    with self.assertRaises(OSError):
                        os.lseek(f.fileno(), len(header), os.SEEK_DATA)
                os.remove(path)

    def test_read_only_file_is_refused_and_the_run_goes_on(self):
        os.chmod(self.ws.path, 0o755)
        self.ws.put("read-only.avi", avi_bytes(), mode=0o444)
        self.ws.put("writable.avi", avi_bytes(), mode=0o666)
        out, status = self.run_as_another_user(["read-only.avi", "writable.avi"])
        self.assertEqual(out, self.program.screen((OPEN_FAILED, b"read-only.avi"),
                                                  (CHANGED, b"writable.avi")))
        self.assertEqual(status, 0)
        self.assert_files({b"read-only.avi": avi_bytes(),
                           b"writable.avi": relabelled(avi_bytes())})

    def test_failed_rewrite_is_reported_undone_and_ends_with_status_1(self):
        # (file-size limit, message for the DivX file, exit status)
        cases = [(0, CHANGE_FAILED, 1), (100, CHANGE_FAILED, 1), (114, CHANGE_FAILED, 1),
                 (150, CHANGE_FAILED, 1), (190, CHANGE_FAILED, 1), (192, CHANGED, 0)]
        divx, other = avi_bytes(), avi_bytes(b"XVID", b"XVID")
        for limit, message, expected_status in cases:
            with self.subTest(limit=limit):
                self.ws.put("divx.avi", divx)
                self.ws.put("other.avi", other)
                out, status = self.run_tool(["divx.avi", "other.avi", "missing.avi"],
                                            preexec_fn=file_size_limit(limit))
                self.assertEqual(out, self.program.screen((message, b"divx.avi"),
                                                          (NOT_DIVX, b"other.avi"),
                                                          (OPEN_FAILED, b"missing.avi")))
                self.assertEqual(status, expected_status)
                self.assert_files({b"divx.avi": relabelled(divx) if message == CHANGED else divx,
                                   b"other.avi": other})

    def test_closed_standard_streams_never_reach_a_file(self):
        # Long names, so that the lines fill any output buffer while files are open.
        names = ["%02d-%s.avi" % (i, "n" * 200) for i in range(40)]
        for closed in self.program.closed_stream_sets:
            with self.subTest(closed=closed):
                expected = {}
                for i, name in enumerate(names):
                    data = avi_bytes() if i % 2 else avi_bytes(b"MJPG", b"MJPG")
                    self.ws.put(name, data)
                    expected[os.fsencode(name)] = relabelled(data) if i % 2 else data
                _, status = self.run_tool(names, stdin=None, stdout=None,
                                          preexec_fn=closed_descriptors(closed))
                self.assertEqual(status, 0)
                self.assert_files(expected)
