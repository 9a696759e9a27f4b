// Where the screens plug into the frame. Each is loaded on first use, so the start bundle stays small.
import { lazy } from 'react';

// The home view is the first screen of nearly every start: its code loads while the logic answers the boot call.
const home = import('./home');

/** The fixed views of the frame. */
export const HomeScreen = lazy(() => home.then((m) => ({ default: m.HomeScreen })));
export const ToolsScreen = lazy(() => import('./connections').then((m) => ({ default: m.ToolsScreen })));
export const SettingsScreen = lazy(() => home.then((m) => ({ default: m.SettingsScreen })));

// The views of the three tab kinds; each gets the tab's id and whether it is the active view.
export const InstanceView = lazy(() => import('./instance').then((m) => ({ default: m.InstanceView })));
export const MachineView = lazy(() => import('./instance').then((m) => ({ default: m.MachineView })));
export const HostView = lazy(() => import('./connections').then((m) => ({ default: m.HostView })));

/** The host editor, loaded when a host is first edited. */
export const HostEditorHost = lazy(() => import('./connections').then((m) => ({ default: m.HostEditorHost })));
