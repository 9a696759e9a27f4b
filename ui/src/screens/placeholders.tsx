// Empty views for the screens that are not built yet; they only show where they will sit.
import type { TabViewProps } from '.';
import { useTexts } from '../texts';

export function HomeScreen() {
  const { t } = useTexts();
  return <section className="screen" data-view="home" aria-label={t.overview} />;
}

export function ToolsScreen() {
  const { t } = useTexts();
  return (
    <section className="screen" data-view="tools">
      <h1 className="screen-title">{t.tools}</h1>
    </section>
  );
}

export function SettingsScreen() {
  const { t } = useTexts();
  return (
    <section className="screen" data-view="settings">
      <h1 className="screen-title">{t.settings}</h1>
    </section>
  );
}

export function InstanceView({ tabKey }: TabViewProps) {
  return <section className="screen" data-view={tabKey} />;
}

export function MachineView({ tabKey }: TabViewProps) {
  return <section className="screen" data-view={tabKey} />;
}

export function HostView({ tabKey }: TabViewProps) {
  return <section className="screen" data-view={tabKey} />;
}
