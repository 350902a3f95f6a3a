#!/usr/bin/env python3
"""Several communities on one host, as the template unit brindlemoor@.service runs them: instance NAME takes its
command line and environment from the unit, with its folder /var/lib/brindlemoor/NAME (here a scratch folder in
place of /var/lib/brindlemoor) and the port of its drop-in. Two instances, each made by the real `setup`, serve
side by side on loopback and each answers /health with its own community; an instance whose drop-in names a port
already taken is refused and leaves the others serving."""
import json
import os
import shlex
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "brindlemoor@.service")
STATE_ROOT = "/var/lib/brindlemoor"


def unit_command(root, name):
    """The template's command line (after the program) and environment for instance `name`, with `root` in place
    of the state root."""
    args, env = None, {}
    with open(TEMPLATE) as f:
        for line in f:
            line = line.strip().replace("%i", name).replace(STATE_ROOT, root)
            key, _, value = line.partition("=")
            if key == "ExecStart":
                program, *args = shlex.split(value)
                assert os.path.basename(program) == "brindlemoor-server", program
            elif key == "Environment":
                env.update(item.split("=", 1) for item in shlex.split(value))
    return args, env


class Instance(e2e.Server):
    """`serve` as brindlemoor@NAME.service starts it, with BRINDLEMOOR_SERVER_PORT from the instance's drop-in."""

    def __init__(self, root, name, port):
        self.unit_args, env = unit_command(root, name)
        env["BRINDLEMOOR_SERVER_PORT"] = str(port)
        super().__init__(env["BRINDLEMOOR_SERVER_CONFIG"], port=port, env=env)

    def args(self):
        return self.unit_args


class TwoCommunities(e2e.TempDirTestCase, unittest.TestCase):
    def test_instances_serve_their_own_communities_side_by_side(self):
        platform = e2e.DevPlatform(os.path.join(self.dir, "platform"))
        communities = {}
        for name in ("north", "south"):
            folder = os.path.join(self.dir, name)
            os.makedirs(folder, mode=0o700)
            community_id, _code = e2e.run_setup(platform, os.path.join(folder, "server.json"),
                                                name=f"The {name} community")
            communities[name] = community_id
        self.assertNotEqual(communities["north"], communities["south"])

        instances = {}
        for name in communities:
            instance = Instance(self.dir, name, e2e.free_port())
            instance.start()
            self.addCleanup(instance.stop)
            instances[name] = instance
        self.assertNotEqual(instances["north"].port, instances["south"].port)

        def health(name):
            status, _headers, body = instances[name].request("GET", "/health")
            self.assertEqual(status, 200, name)
            return json.loads(body)

        for name, community_id in communities.items():
            answer = health(name)
            self.assertEqual((answer["id"], answer["name"]), (community_id, f"The {name} community"))
            # Each writes its store and holds its lock in its own folder only.
            entries = set(os.listdir(os.path.join(self.dir, name)))
            self.assertLessEqual({"server.json", "community.enc", "community.lock"}, entries, name)

        # A third instance whose drop-in repeats a port in use fails its start; the two keep serving.
        folder = os.path.join(self.dir, "east")
        os.makedirs(folder, mode=0o700)
        e2e.run_setup(platform, os.path.join(folder, "server.json"), name="The east community")
        clash = Instance(self.dir, "east", instances["north"].port)
        self.addCleanup(clash.stop)
        with self.assertRaises(RuntimeError) as refused:
            clash.start()
        self.assertIn("Address already in use", str(refused.exception))
        for name, community_id in communities.items():
            self.assertEqual(health(name)["id"], community_id)


if __name__ == "__main__":
    e2e.parse_args()
    unittest.main()
