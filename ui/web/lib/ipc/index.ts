// The page's one way to the backend: facade, direct commands, events, helpers.
export { api, COMMANDS, argumentRecord, type Facade } from './commands';
export { invokeDirect, type DirectArgs } from './direct';
export { inShell } from './env';
export { events, EVENTS, subscribe, SubscriptionGroup, recordOf, type Unsubscribe } from './events';
export { invoke } from './invoke';
export { errorText, forwardLog, installErrorHooks, logFailure, logged, MAX_ERROR_LINES, reasonOf, type FailureLevel } from './log';
export { recording, durationText } from './recording';
export { attempt, readClipboard, setFullscreen, windowAction, writeClipboard, emitPageEvent, showAndFocus } from './system';
export * from './types';
