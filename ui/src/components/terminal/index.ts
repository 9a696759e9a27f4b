// Terminals for every console of the program: the panel of numbered consoles and the single terminal.
export { ConsolePanel } from './ConsolePanel';
export { TerminalView } from './TerminalView';
