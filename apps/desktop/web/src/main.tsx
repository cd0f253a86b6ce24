import { createRoot } from 'react-dom/client';
import { App } from './ui/App';

const root = document.getElementById('root');
if (!root) throw new Error('ROOT_NOT_FOUND');
createRoot(root).render(<App />);
