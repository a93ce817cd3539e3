// The settings window's own page: its view is in this entry's script and style sheet, so the window draws
// after one script and one sheet instead of waiting for the view's chunk behind its styles.
import '../styles/views.css'
import { bootPage } from '../shell/boot'
import SettingsView from './SettingsView.vue'

void bootPage(async () => SettingsView)
