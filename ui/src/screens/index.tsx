// Where the screens plug into the frame. Each is loaded on first use, so the start bundle stays small.
import { lazy } from 'react';

// The home view, the first screen of nearly every start, and the settings beside it come with the start bundle: a
// lazy first screen suspended the first draw, and React holds back a boundary's content for 300 ms after its fallback.
export { HomeScreen, SettingsScreen } from './home';

/** The tools view of the frame. */
export const ToolsScreen = lazy(() => import('./connections').then((m) => ({ default: m.ToolsScreen })));

// The views of the three tab kinds; each gets the tab's id and whether it is the active view.
export const InstanceView = lazy(() => import('./instance').then((m) => ({ default: m.InstanceView })));
export const MachineView = lazy(() => import('./instance').then((m) => ({ default: m.MachineView })));
export const HostView = lazy(() => import('./connections').then((m) => ({ default: m.HostView })));

/** The host editor, loaded when a host is first edited. */
export const HostEditorHost = lazy(() => import('./connections').then((m) => ({ default: m.HostEditorHost })));
