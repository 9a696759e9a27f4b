// The account's screens: welcome and overview, settings.
import { useTexts } from '../../texts';

export function HomeScreen() {
  const { t } = useTexts();
  return <section className="screen" data-view="home" aria-label={t.overview} />;
}

export function SettingsScreen() {
  const { t } = useTexts();
  return (
    <section className="screen" data-view="settings">
      <h1 className="screen-title">{t.settings}</h1>
    </section>
  );
}
