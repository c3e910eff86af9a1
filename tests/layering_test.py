"""The layering check passes on this repository and catches an include that
points the wrong way in any of its forms: the transport or the shared folder
reaching into the server or the administration folder, the administration
folder into the server, a product folder or the benchmarks into the tests,
a library's or the OS's header outside the folders that may use it. A folder
with sources that the table does not know fails the check too."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check_layers.py")


def run(*args):
    return subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as source:
        source.write(text)


class LayeringTest(unittest.TestCase):
    def test_repository_keeps_its_layers(self):
        result = run()
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_includes_that_point_up_are_named(self):
        cases = [
            ("network/Network.cpp", '#include "server/Server.h"'),
            ("common/Logger.h", '#include "admin/AdminSystem.h"'),
            ("admin/AdminSystem.cpp", '  #  include "server/Player.h"'),
            ("listing/ListingService.cpp", '#include "network/Network.h"'),
            ("world/Level.cpp", '#include "common/Logger.h"'),
            # The root is on the include path, so the angle form finds the
            # same file.
            ("network/Network.cpp", "#include <server/Server.h>"),
            ("world/Level.cpp", "#include <common/Logger.h>"),
            # Relative forms, resolved against the including file's folder.
            ("network/Network.cpp", '#include "../server/Server.h"'),
            ("network/detail/Frames.cpp", '#include "../../admin/CommandHandler.h"'),
            ("common/Config.cpp", '#include "./../listing/ListingService.h"'),
            # Nothing of the product, nor the benchmarks, builds on the tests.
            ("server/Server.cpp", '#include "tests/support/TemporaryDirectory.h"'),
            ("bench/GzipBench.cpp", '#include "tests/server/GzipTestSupport.h"'),
            ("bench/LevelBench.cpp", '#include "../tests/world/WorldTestSupport.h"'),
            ("server/main.cpp", '#include "bench/SilentListener.h"'),
            # Headers of libraries and of the OS outside their folders.
            ("admin/Heartbeat.cpp", "#include <curl/curl.h>"),
            ("server/main.cpp", "#include <curl/curl.h>"),
            ("server/Server.cpp", "#include <gtest/gtest.h>"),
            ("network/Network.cpp", "#include <sys/socket.h>"),
            ("common/Logger.cpp", "#include <unistd.h>"),
            ("world/Level.cpp", "#include <windows.h>"),
            ("listing/ListingService.cpp", "#include <zlib.h>"),
        ]
        for path, line in cases:
            with self.subTest(path=path, line=line), tempfile.TemporaryDirectory() as root:
                write(root, path, '#include "platform/Socket.h"\n#include <vector>\n' + line + "\n")
                result = run(root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(path + ":3:", result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)

    def test_allowed_includes_pass(self):
        cases = [
            ("admin/A.cpp", '#include "admin/AdminServer.h"\n#include "listing/ListingService.h"\n'
                            '#include "common/Logger.h"\n'),
            ("listing/ListingService.cpp", "#include <curl/curl.h>\n#include <string>\n"),
            ("platform/SocketPosix.cpp", "#include <sys/socket.h>\n#include <unistd.h>\n"),
            ("server/ParallelGzip.cpp", "#include <zlib.h>\n#include <server/ParallelGzip.h>\n"),
            ("tests/server/ServerTest.cpp", '#include <gtest/gtest.h>\n#include "bench/GeneratedLevel.h"\n'
                                            '#include "../../server/Server.h"\n#include <unistd.h>\n'),
            ("bench/GzipBench.cpp", '#include <benchmark/benchmark.h>\n#include "bench/GeneratedLevel.h"\n'
                                    '#include "server/ParallelGzip.h"\n'),
            # Beside the including file: the same folder.
            ("network/detail/Frames.cpp", '#include "Frames.h"\n#include "./Frames.h"\n#include "../Network.h"\n'),
        ]
        for path, text in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                write(root, path, text)
                result = run(root)
                self.assertEqual(result.returncode, 0, result.stdout)

    def test_a_quoted_name_is_looked_up_beside_the_file_first(self):
        # "server/Server.h" from admin/ names admin/server/Server.h when that
        # exists, as the compiler would take it.
        with tempfile.TemporaryDirectory() as root:
            write(root, "admin/server/Server.h", "\n")
            write(root, "admin/A.cpp", '#include "server/Server.h"\n')
            self.assertEqual(run(root).returncode, 0)
            os.remove(os.path.join(root, "admin", "server", "Server.h"))
            result = run(root)
            self.assertEqual(result.returncode, 1)
            self.assertIn("admin/A.cpp:1: admin/ may not include from server/", result.stdout)

    def test_an_include_that_leaves_the_repository_is_named(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "network/Network.cpp", '#include "../../elsewhere/Thing.h"\n')
            result = run(root)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("network/Network.cpp:1:", result.stdout)
            self.assertIn("outside the repository", result.stdout)

    def test_a_folder_missing_from_the_table_is_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "plugins/Plugin.cpp", '#include "common/Logger.h"\n')
            write(root, "server/Server.cpp", '#include "plugins/Plugin.h"\n')
            # A folder without sources, a build tree and a hidden folder are
            # no source folders.
            write(root, "cmake/toolchain.cmake", "\n")
            write(root, "build-x/CMakeCache.txt", "\n")
            write(root, "build-x/CMakeFiles/CompilerId.cpp", '#include "server/Server.h"\n')
            write(root, ".cache/x.cpp", '#include "server/Server.h"\n')
            result = run(root)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertEqual(result.stdout.splitlines(), [
                "plugins/: a new folder must be added to the table in tools/check_layers.py",
                "server/Server.cpp:1: server/ may not include from plugins/, which is not in the table",
            ])


if __name__ == "__main__":
    unittest.main()
