import { createRoot } from 'react-dom/client';
import { invokeCommand } from './bridge/native';
import { createRendererErrorReporter, installRendererErrorHook } from './controllers/frame';
import { App } from './ui/App';
import './styles/app.css';

installRendererErrorHook(window, createRendererErrorReporter(invokeCommand));
const root = document.getElementById('root');
if (!root) throw new Error('ROOT_NOT_FOUND');
createRoot(root).render(<App />);
