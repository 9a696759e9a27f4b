// The application root; the screens are mounted here.
export function App() {
  return <main data-app-root="" />;
}
