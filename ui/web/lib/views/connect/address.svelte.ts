// This computer's local address, by which a viewer on the same network connects without the
// relay: the outbound IPv4 address (`local_ip`) and the node's UDP port (`node_port`, then every
// `node-port` event). The Connect view and the guest panel show it with AddressLine.
//
//   const local = new LocalAddress();   // the shell's commands and events
//   local.start();                      // local.text is "192.168.1.10:21118" once both are known
//   local.dispose();                    // with the view

import { api } from '../../ipc/commands';
import { events, SubscriptionGroup, type Unsubscribe } from '../../ipc/events';
import { logged } from '../../ipc/log';

export interface LocalAddressDeps {
  localIp(): Promise<unknown>;
  nodePort(): Promise<unknown>;
  onNodePort(fn: (port: unknown) => void): Promise<Unsubscribe>;
}

const shell: LocalAddressDeps = {
  localIp: () => api.localIp(),
  nodePort: () => api.nodePort(),
  onNodePort: (fn) => events.onNodePort(fn)
};

export class LocalAddress {
  /** The local IPv4 address; empty while unknown. */
  ip = $state('');
  /** The node's UDP port; 0 while unknown or offline. */
  port = $state(0);
  private readonly group = new SubscriptionGroup();

  constructor(private readonly deps: LocalAddressDeps = shell) {}

  /** "<ip>", followed by ":<port>" when the port is above 0. */
  get text(): string {
    return this.ip + (this.port > 0 ? `:${this.port}` : '');
  }

  start(): void {
    this.deps.localIp().then((ip) => typeof ip === 'string' && (this.ip = ip), logged('connect: read the local address'));
    this.deps.nodePort().then(this.takePort, logged('connect: read the node port'));
    this.group.add(this.deps.onNodePort(this.takePort));
  }

  dispose(): void {
    this.group.dispose();
  }

  /** A whole number in 0…65535; anything else keeps the port. */
  private readonly takePort = (port: unknown) => {
    if (typeof port === 'number' && Number.isInteger(port) && port >= 0 && port <= 65_535) this.port = port;
  };
}
