"""The layering check passes on this repository and catches an include that
points up: the transport or the shared folder reaching into the server or
the administration folder, or the administration folder into the server."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check_layers.py")


def run(*args):
    return subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)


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
        ]
        for path, line in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, os.path.dirname(path)))
                with open(os.path.join(root, path), "w") as source:
                    source.write('#include "platform/Socket.h"\n#include <vector>\n' + line + "\n")
                result = run(root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(path + ":3:", result.stdout)

    def test_allowed_includes_pass(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "admin"))
            with open(os.path.join(root, "admin", "A.cpp"), "w") as source:
                source.write('#include "admin/AdminServer.h"\n#include "listing/ListingService.h"\n'
                             '#include "common/Logger.h"\n')
            self.assertEqual(run(root).returncode, 0)


if __name__ == "__main__":
    unittest.main()
