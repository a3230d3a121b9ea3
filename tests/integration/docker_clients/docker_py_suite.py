"""docker-py against the agent's socket (DOCKER_HOST), with the image IMAGE and a saved image
archive ARCHIVE named ARCHIVE_NAME. Prints one line per step that worked; a failure ends the
run with its traceback."""
import os
import tempfile
import time

import docker

client = docker.from_env()
image = os.environ["IMAGE"]
since = int(time.time()) - 1

with open(os.environ["ARCHIVE"], "rb") as archive:
    loaded = client.images.load(archive.read())
assert any(os.environ["ARCHIVE_NAME"] in tag for one in loaded for tag in one.tags), loaded
print("ok images.load")

volume = client.volumes.create(name="py-data", labels={"suite": "docker-py"})
assert volume.name == "py-data" and volume.attrs["Labels"] == {"suite": "docker-py"}, volume.attrs
print("ok volumes.create")

container = client.containers.run(
    image, ["sh", "-c", "echo first; echo second; sleep 2"], detach=True, name="py-run",
    volumes={"py-data": {"bind": "/data", "mode": "rw"}})
streamed = b"".join(container.logs(stream=True, follow=True))
assert streamed == b"first\nsecond\n", streamed
print("ok logs(stream=True)")

container = client.containers.run(image, ["sleep", "100"], detach=True, name="py-exec")
code, output = container.exec_run(["sh", "-c", "echo from exec; exit 4"])
assert (code, output) == (4, b"from exec\n"), (code, output)
print("ok exec_run")
sample = container.stats(stream=False)
assert "memory_stats" in sample and "cpu_stats" in sample, sample
print("ok stats(stream=False)")
container.kill()
assert container.wait()["StatusCode"] == 137
print("ok wait")
container.remove()
client.containers.get("py-run").remove()
print("ok remove")

events = client.events(since=since, until=int(time.time()) + 1, decode=True,
                        filters={"type": "container"})
actions = {(event["Actor"]["Attributes"].get("name"), event["Action"]) for event in events}
assert ("py-run", "create") in actions and ("py-run", "start") in actions, actions
print("ok events(decode=True)")
volume.remove()

with tempfile.TemporaryDirectory() as context:
    with open(os.path.join(context, "Dockerfile"), "w") as dockerfile:
        dockerfile.write(f"FROM {image}\nARG WORD\nRUN echo $WORD by docker-py > /msg\n"
                         "CMD [\"cat\", \"/msg\"]\n")
    built, build_log = client.images.build(path=context, tag="py-built:1",
                                           buildargs={"WORD": "built"})
assert "py-built:1" in built.tags, built.tags
output = client.containers.run("py-built:1", remove=True)
assert output == b"built by docker-py\n", output
client.images.remove("py-built:1")
print("ok images.build")
