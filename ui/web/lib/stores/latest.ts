// A latest-value sender: wraps a one-argument command so that only the newest wanted value is
// sent, and a value equal to the one in flight or to the last one sent is not sent again. A
// failure is logged as `what`, and the same value is sent again when it is wanted again.
//
//   const send = latestValueSender('controllers: send the order', (order: string[]) => api.setControllerOrder(order));
//   send(order);

import { logFailure } from '../ipc/log';

export type Sender<T> = (value: T) => void;

export function latestValueSender<T>(what: string, command: (value: T) => Promise<unknown>): Sender<T> {
  let inFlight: string | null = null;
  let lastSent: string | null = null;
  let queued: { value: T; text: string } | null = null;

  async function loop(): Promise<void> {
    while (queued) {
      const { value, text } = queued;
      queued = null;
      inFlight = text;
      try {
        await command(value);
        lastSent = text;
      } catch (e) {
        logFailure(what, e);
        lastSent = null;
      } finally {
        inFlight = null;
      }
    }
  }

  return (value: T) => {
    const text = JSON.stringify(value);
    if (text === inFlight || (inFlight === null && text === lastSent)) {
      queued = null;
      return;
    }
    queued = { value, text };
    if (inFlight === null) void loop();
  };
}
