// The file window in telvo2's real window against the real agent, through
// the window's buttons (paginas/sessao/janela_arquivos.mjs, small sizes): a
// folder tree each way, a file each way, a cancel mid-way each way, and a
// file that already exists. Needs a display for the agent's desktop; the
// window gets an Xvfb of its own. Screenshots go to $TELVO_CAPTURAS when set.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as jx from './paginas/sessao/janela_x.mjs';

const aqui = fileURLToPath(import.meta.url);

if (dentroDoNamespace(aqui, 'TELVO_NS_JANELA_ARQUIVOS', {
  nome: 'janela Arquivos no telvo2 com o agente real, sob Xvfb, dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!m.pronto() || !m.temMesa() ? 'faltam os servidores, o agente, DISPLAY ou zav-video'
    : !existsSync(jx.telvo2) || !existsSync(jx.chaveDispositivo) ? 'faltam telvo2 ou telvo_chave_dispositivo' : ''),
  prazoMs: 600000,
})) {
  test('pasta, arquivo e cancelar em cada sentido, e arquivo que já existe, pelos botões da janela', async () => {
    const tela = jx.subirTela();
    try {
      await tela.pronta();
      const args = [join(aqui, '..', 'paginas', 'sessao', 'janela_arquivos.mjs')];
      if (process.env.TELVO_CAPTURAS) args.push(join(process.env.TELVO_CAPTURAS, 'janela-arquivos'));
      const r = spawnSync(process.execPath, args, { env: { ...process.env, TELVO_JANELA_DISPLAY: tela.display },
        encoding: 'utf8', timeout: 480000 });
      process.stdout.write(r.stdout || '');
      assert.equal(r.status, 0, (r.stderr || '').slice(-3000));
    } finally {
      tela.p.kill();
    }
  });
}
