import type { Consent } from '../bridge/patterns';
import { modalKey } from '../controllers/keys';
import { Icon } from './Icon';
import { useAnswerOnlyModal } from './useAnswerOnlyModal';

export function ActivityConsentDialog({ saving, error, choose }: {
  saving: boolean; error: string | null; choose: (c: 'granted' | 'denied') => void;
}) {
  const ref = useAnswerOnlyModal();
  return (
    <dialog ref={ref} className="consent-dialog" aria-labelledby="activity-consent-title" aria-describedby="activity-consent-description"
      onKeyDown={(e) => { if (modalKey(e) === 'escape') e.preventDefault(); }}>
      <div className="consent-icon"><Icon name="Activity" size={24} /></div>
      <p className="demo-label">Privacidade</p>
      <h2 id="activity-consent-title" className="dialog-title">Você autoriza métricas de uso?</h2>
      <div id="activity-consent-description" className="stack-xs">
        <p>Enviaremos eventos de uso ao Postgres e ao Google Analytics para melhorar o Ledgrove.</p>
        <ul className="consent-list">
          <li className="consent-item"><Icon name="Check" size={14} /> <span>País aproximado e uso do aplicativo.<br />Retenção por 30 dias.</span></li>
          <li className="consent-item consent-item-never"><Icon name="X" size={14} /> <span>Nunca enviamos extratos, valores, nomes de arquivo ou resultados.</span></li>
        </ul>
        <p className="small">Você pode mudar esta escolha em Conta e sessão.</p>
      </div>
      {error !== null && <div className="alert alert-error" role="alert">{error}</div>}
      <div className="btn-row consent-actions">
        <button type="button" className="btn btn-secondary" disabled={saving} onClick={() => choose('denied')}>Agora não</button>
        <button type="button" className="btn btn-secondary" disabled={saving} onClick={() => choose('granted')}>Permitir</button>
      </div>
      <p className="small">Sem escolha, nada é enviado.</p>
    </dialog>
  );
}

export function ActivityPreferencesPanel({ consent, saving, error, choose }: {
  consent: Consent | null; saving: boolean; error: string | null; choose: (c: 'granted' | 'denied') => void;
}) {
  const line = consent === null ? 'Não foi possível consultar a preferência atual.'
    : consent === 'granted' ? 'Métricas de uso estão permitidas.' : 'Métricas de uso estão desativadas.';
  const offerOff = consent === 'granted' || consent === null;
  return (
    <section className="panel" aria-labelledby="activity-preferences-title">
      <div className="panel-head"><h2 id="activity-preferences-title" className="panel-title">Privacidade e métricas de uso</h2></div>
      <div className="panel-body">
        <p>{line}</p>
        <p className="small">Inclui país aproximado e eventos de uso por até 30 dias. Não inclui extratos, valores, nomes de arquivo ou resultados.</p>
        {error !== null && <div className="alert alert-error" role="alert">{error}</div>}
        <div className="btn-row">
          <button type="button" className="btn btn-secondary" disabled={saving} onClick={() => choose(offerOff ? 'denied' : 'granted')}>
            {offerOff ? 'Desligar métricas de uso' : 'Permitir métricas de uso'}
          </button>
        </div>
      </div>
    </section>
  );
}
