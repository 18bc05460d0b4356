"""The bridge under a window global other than the product's: calls, replies
and channel messages all reach the page through the configured global."""
import json
import os
import subprocess
import unittest

from harness import Rig


class BridgeGlobal(Rig):
    origin = False

    def test_a_configured_global_carries_replies_and_channel_messages(self):
        binary = os.environ.get("QUILLMET_BRIDGE_GLOBAL_APP") or os.path.join(
            os.path.dirname(os.environ["QUILLMET_E2E_APP"]), "bridge_global_app")
        result = subprocess.run([binary], env=self.env(), capture_output=True, text=True, timeout=90)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual(report, {
            "theirs": "object",
            "shells": "undefined",
            "event": "fixture-ping",
            "payload": {"n": 7},
            "dialog": "object",
        })


if __name__ == "__main__":
    unittest.main()
