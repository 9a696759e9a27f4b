// The account's screens: welcome and overview, settings.
export { HomeScreen } from './HomeScreen';
export { SettingsScreen } from './SettingsScreen';
