// dockerode against the agent's socket (DOCKER_SOCKET), with the image IMAGE: ping,
// listContainers, createContainer + start + wait + remove, getEvents, buildImage. Prints one line per step
// that worked; any failure ends the run with its message and status 1.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const Docker = require('dockerode');

const docker = new Docker({ socketPath: process.env.DOCKER_SOCKET });
const image = process.env.IMAGE;

function check(condition, what) {
  if (!condition) throw new Error('check failed: ' + what);
}

// The events of the run so far, read from a stream that `until` ends.
async function eventsSince(since) {
  const stream = await docker.getEvents({ since, until: Math.floor(Date.now() / 1000) + 1 });
  let text = '';
  for await (const chunk of stream) text += chunk.toString();
  return text.split('\n').filter((line) => line.trim()).map((line) => JSON.parse(line));
}

async function main() {
  const since = Math.floor(Date.now() / 1000) - 1;
  check((await docker.ping()).toString() === 'OK', 'ping answers OK');
  console.log('ok ping');

  const container = await docker.createContainer({
    name: 'dockerode-run', Image: image, Cmd: ['sh', '-c', 'exit 3'],
  });
  await container.start();
  const listed = await docker.listContainers({ all: true });
  check(listed.some((entry) => entry.Id === container.id && entry.Names[0] === '/dockerode-run'),
    'the container is listed with its name');
  console.log('ok listContainers');
  const waited = await container.wait();
  check(waited.StatusCode === 3, 'wait reports exit status 3, not ' + JSON.stringify(waited));
  await container.remove();
  console.log('ok create start wait remove');

  const actions = (await eventsSince(since))
    .filter((event) => event.Type === 'container' && event.id === container.id)
    .map((event) => event.Action);
  check(actions.includes('create') && actions.includes('start'),
    'events show create and start: ' + actions.join(','));
  console.log('ok getEvents');

  const context = fs.mkdtempSync(path.join(os.tmpdir(), 'dockerode-build-'));
  fs.writeFileSync(path.join(context, 'Dockerfile'),
    `FROM ${image}\nRUN echo built by dockerode > /msg\nCMD ["cat", "/msg"]\n`);
  const progress = await docker.buildImage({ context, src: ['Dockerfile'] }, { t: 'node-built:1' });
  const messages = await new Promise((resolve, reject) => {
    docker.modem.followProgress(progress, (error, result) => (error ? reject(error) : resolve(result)));
  });
  fs.rmSync(context, { recursive: true });
  check(messages.some((message) => message.aux && message.aux.ID) &&
    !messages.some((message) => message.error), 'the build succeeds: ' + JSON.stringify(messages));
  const built = await docker.createContainer({ Image: 'node-built:1' });
  await built.start();
  await built.wait();
  const logs = await built.logs({ stdout: true });
  check(logs.toString().includes('built by dockerode'), 'the built image runs: ' + logs.toString());
  await built.remove();
  await docker.getImage('node-built:1').remove();
  console.log('ok buildImage');
}

main().catch((error) => {
  console.error(error.message || String(error));
  process.exit(1);
});
